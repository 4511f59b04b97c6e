#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

// The name of every key, written here once: code names a key by its constant,
// so that a misspelt key fails to compile instead of reading as unset.
namespace orvex::keyname {

inline constexpr const char* kUrlDomain = "URL_DOMAIN";
inline constexpr const char* kNfsHost = "NFS_HOST";
inline constexpr const char* kNfsRoot = "NFS_ROOT";
inline constexpr const char* kK8sVip = "K8S_VIP";
inline constexpr const char* kDataPath = "DATA_PATH";
inline constexpr const char* kHttpProtocol = "HTTP_PROTOCOL";
inline constexpr const char* kKubeconfig = "KUBECONFIG";
inline constexpr const char* kTaviraNamespace = "TAVIRA_NAMESPACE";
inline constexpr const char* kMysqlVersion = "MYSQL_VERSION";
inline constexpr const char* kMysqlClusterEnabled = "MYSQL_CLUSTER_ENABLED";
inline constexpr const char* kDbPassword = "DB_PASSWORD";
inline constexpr const char* kRedisPassword = "REDIS_PASSWORD";
inline constexpr const char* kTaviraNodeSelector = "TAVIRA_NODE_SELECTOR";
inline constexpr const char* kTaviraTolerationsKey = "TAVIRA_TOLERATIONS_KEY";
inline constexpr const char* kTaviraTolerationsEffect = "TAVIRA_TOLERATIONS_EFFECT";
inline constexpr const char* kMeridelAppid = "MERIDEL_APPID";
inline constexpr const char* kMeridelAppSecret = "MERIDEL_APP_SECRET";
inline constexpr const char* kGatewayPrefix = "GATEWAY_PREFIX";
inline constexpr const char* kTaviraDefaultSotrageClass = "TAVIRA_DEFAULT_SOTRAGE_CLASS";
inline constexpr const char* kVarroInstall = "VARRO_INSTALL";
inline constexpr const char* kVarroSignkey = "VARRO_SIGNKEY";
inline constexpr const char* kVarroSignsecret = "VARRO_SIGNSECRET";
inline constexpr const char* kHarborEnabled = "HARBOR_ENABLED";
inline constexpr const char* kHarborHostname = "HARBOR_HOSTNAME";
inline constexpr const char* kHarborAdminPassword = "HARBOR_ADMIN_PASSWORD";
inline constexpr const char* kHarborNamespace = "HARBOR_NAMESPACE";
inline constexpr const char* kHarborRegistrySize = "HARBOR_REGISTRY_SIZE";
inline constexpr const char* kHarborExternalUrl = "HARBOR_EXTERNAL_URL";
inline constexpr const char* kHarborExposeType = "HARBOR_EXPOSE_TYPE";
inline constexpr const char* kHarborTlsCaCrt = "HARBOR_TLS_CA_CRT";
inline constexpr const char* kHarborTlsCaKey = "HARBOR_TLS_CA_KEY";
inline constexpr const char* kIrloEnabled = "IRLO_ENABLED";
inline constexpr const char* kPembaEnabled = "PEMBA_ENABLED";
inline constexpr const char* kHostCheckEnabled = "HOST_CHECK_ENABLED";
inline constexpr const char* kHostCheckMinCpus = "HOST_CHECK_MIN_CPUS";
inline constexpr const char* kHostCheckMinMemoryGib = "HOST_CHECK_MIN_MEMORY_GIB";
inline constexpr const char* kHostCheckMinDiskGib = "HOST_CHECK_MIN_DISK_GIB";
inline constexpr const char* kHostCheckMasterPorts = "HOST_CHECK_MASTER_PORTS";
inline constexpr const char* kHostCheckNodePorts = "HOST_CHECK_NODE_PORTS";
inline constexpr const char* kHostCheckTimeoutSeconds = "HOST_CHECK_TIMEOUT_SECONDS";

// Read by single tasks, not documented.
inline constexpr const char* kMod = "MOD";
inline constexpr const char* kHostname = "HOSTNAME";
inline constexpr const char* kBusinessMasters = "BUSINESS_MASTERS";
inline constexpr const char* kBusinessNodes = "BUSINESS_NODES";
inline constexpr const char* kK8sVersion = "K8S_VERSION";
inline constexpr const char* kDockerImagePath = "DOCKER_IMAGE_PATH";
inline constexpr const char* kOutputPath = "OUTPUT_PATH";
inline constexpr const char* kPodcidr = "PODCIDR";
inline constexpr const char* kSvccidr = "SVCCIDR";
inline constexpr const char* kNtpdif = "NTPDIF";
inline constexpr const char* kKeepalivedif = "KEEPALIVEDIF";
inline constexpr const char* kKeepalivedhost = "KEEPALIVEDHOST";
inline constexpr const char* kKpneti = "KPNETI";
inline constexpr const char* kMasters = "MASTERS";
inline constexpr const char* kFenraBusinessPassword = "FENRA_BUSINESS_PASSWORD";

}  // namespace orvex::keyname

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
