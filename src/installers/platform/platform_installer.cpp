#include "installers/platform/platform_installer.h"

#include "core/config_keys.h"
#include "installers/shared_steps.h"

namespace orvex::installer {
namespace {

constexpr const char* kPlatformSql[] = {"auth.sql", "cloudform.sql", "meridel.sql", "audit.sql"};
constexpr const char* kPlatformManifests[] = {"meridel.yml", "cloudform.yml", "auth.yml"};

}  // namespace

std::string platformIngressDomain(const taskrunner::Config& cfg) {
  std::string host = urlDomainHost(cfg);
  // An address gets no host rule: the ingress then answers any host.
  return reDNS().Match(host) ? host : std::string();
}

std::vector<taskrunner::PackageFile> PlatformInstaller::Files(const taskrunner::Config& cfg) const {
  std::vector<taskrunner::PackageFile> files;
  for (const char* script : kPlatformSql) files.push_back({taskrunner::FileKind::SqlScript, script});
  // INGRESS_DOMAIN is attached to this entry alone; the other files carry no keys of their own.
  files.push_back({taskrunner::FileKind::Manifest, "ingress.yml", {{"INGRESS_DOMAIN", platformIngressDomain(cfg)}}});
  for (const char* manifest : kPlatformManifests) files.push_back({taskrunner::FileKind::Manifest, manifest});
  return files;
}

Error PlatformInstaller::RunTask(taskrunner::Run& run) { return loadInOrder(run, Files(run.cfg)); }

std::vector<taskrunner::TaskKey> PlatformInstaller::Keys(const taskrunner::Config&) const {
  std::vector<taskrunner::TaskKey> keys = databaseKeys();
  keys.push_back({keyname::kUrlDomain, taskrunner::KeyRule::Domain});
  return keys;
}

}  // namespace orvex::installer
