#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

std::string urlDomainHost(const taskrunner::Config& cfg) {
  std::string domain = cfg.Get("URL_DOMAIN");
  return domain.substr(0, domain.find(':'));
}

taskrunner::PreCheckResult skipUnlessOne(const taskrunner::Config& cfg, const char* key, const char* format) {
  if (cfg.Get(key) == "1") return {};
  return {true, Errorf(format, key)};
}

}  // namespace orvex::installer
