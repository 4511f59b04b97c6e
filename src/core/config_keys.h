#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace orvex::taskrunner {

// One row of the documented key table. The table drives the keys, their defaults
// and comments, the help listing, the key flags and the masked listing of install.
struct KeyRow {
  std::string name;
  std::optional<std::string> def;  // no default registered when empty
  std::string comment;
  bool secret = false;  // shown as six asterisks in listings, never stored in clear
};

// The documented keys, in registration order.
const std::vector<KeyRow>& KeyTable();

// Every key the program reads from its configuration: the documented ones, then
// those that single tasks read without documenting them (no default, no comment;
// they are neither in All() nor in the help). Key flags and the configuration file
// may set exactly these.
const std::vector<KeyRow>& KnownKeys();
bool IsKnownKey(std::string_view name);
std::vector<std::string> KnownKeyNames();

// Fills AllConfigKeys, commentConfigMap and defaultConfigMap from the table.
// Idempotent; start-up calls it before anything reads a key.
void RegisterConfigKeys();

const std::vector<NamedKey>& AllConfigKeys();
const std::map<std::string, std::string>& commentConfigMap();
const std::map<std::string, std::string>& defaultConfigMap();

// Whether the key's value is masked in listings.
bool IsSecretKey(const std::string& name);

// The root command's key listing: KEY, tabs, comment, one line per key.
std::string Help();

// Vendor settings used as defaults and fallbacks elsewhere.
inline constexpr const char* kRegistryFallbackHost = "registry.orvex.example";
inline constexpr const char* kGatewayPrefix = "http://gateway.orvex.example";
inline constexpr const char* kHarborExternalURL = "https://registry.orvex.example";
inline constexpr const char* kTolerationsKey = "node.orvex.example/tavira";
inline constexpr const char* kMeridelAppID = "100001";

}  // namespace orvex::taskrunner
