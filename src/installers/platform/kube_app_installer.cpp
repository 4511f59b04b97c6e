#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

std::string urlDomainHost(const taskrunner::Config& cfg) {
  std::string domain = cfg.Get("URL_DOMAIN");
  return domain.substr(0, domain.find(':'));
}

std::vector<taskrunner::TaskKey> namespaceKeys() { return {{"TAVIRA_NAMESPACE", taskrunner::KeyRule::NotEmpty}}; }

std::vector<taskrunner::TaskKey> databaseKeys() {
  return {{"TAVIRA_NAMESPACE", taskrunner::KeyRule::NotEmpty}, {"DB_PASSWORD", taskrunner::KeyRule::NotEmpty}};
}

std::vector<taskrunner::TaskKey> cacheKeys() {
  return {{"TAVIRA_NAMESPACE", taskrunner::KeyRule::NotEmpty}, {"REDIS_PASSWORD", taskrunner::KeyRule::NotEmpty}};
}

taskrunner::TaskKey gateKey(const char* key, const char* task) {
  return {key, taskrunner::KeyRule::Gate, std::nullopt, Sprintf("%s not configured, %s install skip", key, task)};
}

}  // namespace orvex::installer
