// The configuration-file reader on a file holding the input. Beyond no crash and no
// leak: a file that reads well replaces whatever settings the record held before,
// names the file it came from, and gives only upper-cased keys, each of them one of
// the file's top-level keys with its scalar value.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/init_config.h"
#include "fuzz_util.h"

namespace {

fuzz::TempDir* dir;

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Whether the top-level mapping holds a scalar entry whose upper-cased key and value
// are these.
bool fileHolds(const YAML::Node& root, const std::string& key, const std::string& value) {
  for (const auto& kv : root) {
    if (kv.first.IsScalar() && kv.second.IsScalar() && upper(kv.first.Scalar()) == key && kv.second.Scalar() == value) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = new fuzz::TempDir("config");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string file = dir->path(".orvex.yaml");
  fuzz::WriteFile(file, text);

  orvex::cmd::FileSettings got;
  got.path = "/stale/.orvex.yaml";
  got.values["stale key"] = "stale";  // lower case: no file can give this key
  if (!orvex::cmd::ReadConfigFile(file, got)) return 0;

  if (got.path != file) fuzz::Fail("settings name " + fuzz::Printable(got.path) + ", not the file read");
  if (got.values.count("stale key") != 0) fuzz::Fail("settings of an earlier file survived: " + fuzz::Printable(text));
  if (got.values.empty()) return 0;

  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    fuzz::Fail("a file that is not YAML gave settings: " + fuzz::Printable(text));
  }
  for (const auto& [key, value] : got.values) {
    if (key != upper(key)) fuzz::Fail("key not upper-cased: " + fuzz::Printable(key));
    if (!root.IsMap() || !fileHolds(root, key, value)) {
      fuzz::Fail("setting " + fuzz::Printable(key) + "=" + fuzz::Printable(value) + " is not in the file: " +
                 fuzz::Printable(text));
    }
  }
  return 0;
}
