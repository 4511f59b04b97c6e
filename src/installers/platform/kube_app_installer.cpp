/*
 * Builds the key rows that several installers put in their tables and cuts the port off the
 * configured domain; the tables are returned by value, so a caller can extend its copy freely.
 */
#include "installers/platform/kube_app_installer.h"

#include "core/config_keys.h"

namespace orvex::installer {

std::string urlDomainHost(const taskrunner::Config& cfg) {
  std::string domain = cfg.Get(keyname::kUrlDomain);
  // Without a colon find gives npos and substr takes the whole string; "a.example:8443" becomes
  // "a.example".
  return domain.substr(0, domain.find(':'));
}

using taskrunner::KeyRule;

std::vector<taskrunner::TaskKey> namespaceKeys() { return {{keyname::kTaviraNamespace, KeyRule::NotEmpty}}; }

std::vector<taskrunner::TaskKey> databaseKeys() {
  return {{keyname::kTaviraNamespace, KeyRule::NotEmpty}, {keyname::kDbPassword, KeyRule::NotEmpty}};
}

std::vector<taskrunner::TaskKey> cacheKeys() {
  return {{keyname::kTaviraNamespace, KeyRule::NotEmpty}, {keyname::kRedisPassword, KeyRule::NotEmpty}};
}

taskrunner::TaskKey gateKey(const char* key, const char* task) {
  return {key, taskrunner::KeyRule::Gate, std::nullopt, Sprintf("%s not configured, %s install skip", key, task)};
}

}  // namespace orvex::installer
