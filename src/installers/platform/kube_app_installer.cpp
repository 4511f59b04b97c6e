#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

std::string urlDomainHost(const taskrunner::Config& cfg) {
  std::string domain = cfg.Get("URL_DOMAIN");
  return domain.substr(0, domain.find(':'));
}

taskrunner::PreCheckResult requireValues(const taskrunner::Config& cfg, std::initializer_list<const char*> keys) {
  // A fallback that no value can be tells a key set to empty text from an unset
  // one, which takes its documented default.
  constexpr const char* unset = "\x01unset";
  for (const char* key : keys) {
    if (cfg.Get(key, {unset}).empty()) {
      return {false, Errorf("%s is set but empty; unset it for its default or give it a value", key)};
    }
  }
  return {};
}

taskrunner::PreCheckResult skipUnlessOne(const taskrunner::Config& cfg, const char* key, const char* format) {
  if (cfg.Get(key) == "1") return {};
  return {true, Errorf(format, key)};
}

}  // namespace orvex::installer
