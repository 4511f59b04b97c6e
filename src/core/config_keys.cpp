/*
 * Holds the table of configuration keys and answers questions about it. Two row lists are built
 * once on first use: the documented keys, and those joined with the keys that single tasks read.
 * Only the documented rows are copied into the registry behind AllConfigKeys and the comment and
 * default maps, which in turn feed Help and the defaults of NamedKey. Checks for known or secret
 * names scan the joined list instead, so they cover the undocumented keys too.
 */
#include "core/config_keys.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace orvex::taskrunner {
namespace {

// Row order matters: it becomes the registration order and the order of the help lines. A row that
// carries a password or signing key needs the trailing `true`, since masking depends on that flag
// alone.
std::vector<KeyRow> buildTable() {
  // An empty string still registers a default, whereas std::nullopt registers none.
  // NamedKey::GetDefault returns empty text for both, so only defaultConfigMap shows the
  // difference.
  const std::string none;  // a documented empty default
  return {
      {keyname::kUrlDomain, none, "集群对外域名,为空取值K8S_VIP"},
      {keyname::kNfsHost, std::nullopt, "nfs服务端地址"},
      {keyname::kNfsRoot, "/data", "nfs服务端根目录"},
      {keyname::kK8sVip, std::nullopt, "业务集群k8s,master高可用的vip,nodeport VIP, 必填"},
      {keyname::kDataPath, "/data", "数据盘目录，默认/data"},
      {keyname::kHttpProtocol, "http", "对外访问默认协议,默认http"},
      {keyname::kKubeconfig, none, "tavira kubeconfig配置文件路径"},
      {keyname::kTaviraNamespace, "orvex-system", "tavira部署的namespace"},
      {keyname::kMysqlVersion, "8.0.20", "mysql集群版本，支持[8.0.20],默认8.0.20"},
      {keyname::kMysqlClusterEnabled, "0", "Tavira内置mysql使用主备部署, 1是，非1否，默认0"},
      {keyname::kDbPassword, "Wuxbeln@5836", "Tavira内置数据库密码,默认Wuxbeln@5836", true},
      {keyname::kRedisPassword, "tz419305", "Tavira内置redis密码，默认tz419305", true},
      {keyname::kTaviraNodeSelector, none,
       "Tavira服务部署的node选择器，格式如: '[node标签]: [标签值]'，默认值为空，不选择"},
      {keyname::kTaviraTolerationsKey, kTolerationsKey,
       std::string("Tavira服务容器的容忍Key，默认值为 ") + kTolerationsKey},
      {keyname::kTaviraTolerationsEffect, none,
       "Tavira服务容器的容忍Effect值，可选值为 空、NoSchedule、PreferNoSchedule、NoExecute 默认值为空"},
      {keyname::kMeridelAppid, kMeridelAppID, "meridel调用网关的appid"},
      {keyname::kMeridelAppSecret, "5ea7544af144762d91b0c1a9b639d168", "meridel调用网关的app secret", true},
      {keyname::kGatewayPrefix, kGatewayPrefix, "API网关地址"},
      {keyname::kTaviraDefaultSotrageClass, "local-path-storage",
       "tavira默认使用的storageClass，默认值local-path-storage"},
      {keyname::kVarroInstall, "0", "varro网关安装开关,默认不安装,1为安装,0或者不设置为不安装"},
      {keyname::kVarroSignkey, "8c1d47b2e09a5f36d4c8b71e2a90f5c3", "varro网关key", true},
      {keyname::kVarroSignsecret, "b4579832c7d92717d6d406011550ba05", "varro网关secret", true},
      {keyname::kHarborEnabled, "1", "是否安装harbor,默认是:1，其他否"},
      {keyname::kHarborHostname, none,
       std::string("harbor外部访问hostname,当HARBOR_EXPOSE_TYPE=ingress时，默认取值：") +
           kRegistryFallbackHost + "，否则默认为空"},
      {keyname::kHarborAdminPassword, "Pemorst@4719", "harbor管理员密码,默认 Pemorst@4719", true},
      {keyname::kHarborNamespace, "harbor-system", "harbor安装命名空间,默认 harbor-system"},
      {keyname::kHarborRegistrySize, "10Gi", "镜像仓库存储空间，默认10Gi"},
      {keyname::kHarborExternalUrl, kHarborExternalURL,
       "harbor仓库URL前缀 支持 https://[域名] / https://[IP]:30443 / 其他nginx转发的url"},
      {keyname::kHarborExposeType, "nodePort",
       "harbor开放模式，默认nodePort ingress/nodePort （nodePort端口固定为30443）"},
      {keyname::kHarborTlsCaCrt, none, "harbor TLS证书crt文件"},
      {keyname::kHarborTlsCaKey, none, "harbor TLS证书key文件"},
      {keyname::kIrloEnabled, "0", "是否安装irlo日志服务， 默认:0 否， 1是；非1否"},
      {keyname::kPembaEnabled, "2", "是否安装pemba， 默认:2 否， 1是；非1否"},
      {keyname::kHostCheckEnabled, "1", "安装k8s前经Ansible检查集群主机， 默认:1 是；非1否"},
      {keyname::kHostCheckMinCpus, "2", "集群主机最少CPU核数，默认2"},
      {keyname::kHostCheckMinMemoryGib, "4", "集群主机最少内存(GiB)，默认4"},
      {keyname::kHostCheckMinDiskGib, "50", "集群主机DATA_PATH下最少可用磁盘(GiB)，默认50"},
      {keyname::kHostCheckMasterPorts, "6443,2379,2380,10250",
       "master主机须空闲的端口，逗号分隔，默认为6443,2379,2380,10250"},
      {keyname::kHostCheckNodePorts, "10250", "node主机须空闲的端口，逗号分隔，默认10250"},
      {keyname::kHostCheckTimeoutSeconds, "30", "每台集群主机检查的超时(秒)，默认30"},
  };
}

// Read by single tasks and not documented. The host lists carry SSH passwords.
std::vector<KeyRow> buildTaskKeys() {
  // Here `none` means no default at all, unlike the empty string of the same name in buildTable.
  const std::nullopt_t none = std::nullopt;
  return {
      {keyname::kMod, none, ""},
      {keyname::kHostname, none, ""},
      {keyname::kBusinessMasters, none, "", true},
      {keyname::kBusinessNodes, none, "", true},
      {keyname::kK8sVersion, none, ""},
      {keyname::kDockerImagePath, none, ""},
      {keyname::kOutputPath, none, ""},
      {keyname::kPodcidr, none, ""},
      {keyname::kSvccidr, none, ""},
      {keyname::kNtpdif, none, ""},
      {keyname::kKeepalivedif, none, ""},
      {keyname::kKeepalivedhost, none, "", true},
      {keyname::kKpneti, none, ""},
      {keyname::kMasters, none, ""},
      {keyname::kFenraBusinessPassword, none, "", true},
  };
}

// The vector keeps the table's order, which the maps, sorted by name, would lose.
struct Registry {
  std::vector<NamedKey> keys;
  std::map<std::string, std::string> comments;
  std::map<std::string, std::string> defaults;
};

Registry& registry() {
  static Registry r;
  return r;
}

// register(comment, def...) of one key.
void registerKey(const KeyRow& row) {
  // Must run once per row: a second call would only overwrite the map entries but would append the
  // key again, and Help would print it twice.
  Registry& r = registry();
  r.keys.emplace_back(row.name);
  r.comments[row.name] = row.comment;
  if (row.def) r.defaults[row.name] = *row.def;
}

}  // namespace

const std::vector<KeyRow>& KeyTable() {
  static const std::vector<KeyRow> table = buildTable();
  return table;
}

// Starts from a copy of the documented rows and appends the task keys, so documented keys come
// first. The list is built on the first call and does not change afterwards, so the returned
// reference stays valid for callers to keep.
const std::vector<KeyRow>& KnownKeys() {
  static const std::vector<KeyRow> all = [] {
    std::vector<KeyRow> rows = KeyTable();
    for (KeyRow& row : buildTaskKeys()) rows.push_back(std::move(row));
    return rows;
  }();
  return all;
}

bool IsKnownKey(std::string_view name) {
  const auto& t = KnownKeys();
  // The match is exact and case-sensitive: "MOD" is known, "mod" is not.
  return std::any_of(t.begin(), t.end(), [&](const KeyRow& r) { return r.name == name; });
}

std::vector<std::string> KnownKeyNames() {
  std::vector<std::string> names;
  for (const KeyRow& row : KnownKeys()) names.push_back(row.name);
  return names;
}

void RegisterConfigKeys() {
  static std::once_flag once;
  // Threads that arrive during the first fill wait for it to finish. Nothing here writes to the
  // registry later, so the getters below can hand out references without a lock.
  std::call_once(once, [] {
    for (const KeyRow& row : KeyTable()) registerKey(row);
  });
}

// Registers first, so a caller that comes before start-up's own registration still gets the full
// list.
const std::vector<NamedKey>& AllConfigKeys() {
  RegisterConfigKeys();
  return registry().keys;
}
const std::map<std::string, std::string>& commentConfigMap() {
  RegisterConfigKeys();
  return registry().comments;
}
const std::map<std::string, std::string>& defaultConfigMap() {
  RegisterConfigKeys();
  return registry().defaults;
}

// Looks through the task keys as well, so host lists such as BUSINESS_MASTERS count as secret. A
// name that is in neither list gives false.
bool IsSecretKey(const std::string& name) {
  const auto& t = KnownKeys();
  return std::any_of(t.begin(), t.end(), [&](const KeyRow& r) { return r.secret && r.name == name; });
}

std::string Help() {
  size_t maxLen = 0;
  for (const NamedKey& k : AllConfigKeys()) maxLen = std::max(maxLen, k.name().size());
  std::string out;
  for (const NamedKey& k : AllConfigKeys()) {
    // Lines the comments up at tab stops of 8 columns. The longest name has 28 characters, so it
    // gets 3 - 3 + 2 = 2 tabs and its comment starts at column 40; NFS_HOST, with 8, gets 3 - 1 +
    // 2 = 4 tabs and reaches column 40 too. The unsigned subtraction cannot wrap, because no name
    // is longer than maxLen.
    size_t tabs = maxLen / 8 - k.name().size() / 8 + 2;
    out += k.name();
    out.append(tabs, '\t');
    out += k.GetComment();
    out += '\n';
  }
  return out;
}

}  // namespace orvex::taskrunner
