#pragma once

#include <string>
#include <vector>

#include "installers/platform/kube_app_installer.h"

namespace orvex::installer {

// Stands in for an unset registry host name; never resolved by the installer.
inline constexpr const char* kDunmoPlaceholderHost = "registry.orvex.invalid";

// The container service, which signs in to the image registry.
class DunmoInstaller : public KubeAppInstaller {
 public:
  Error RunTask(taskrunner::Run& run) override;
  std::vector<taskrunner::PackageFile> Files(const taskrunner::Config& cfg) const override;
  std::vector<taskrunner::TaskKey> Keys(const taskrunner::Config&) const override { return databaseKeys(); }
};

// Base64 of "admin:<password>": the registry's basic-auth token.
std::string harborAdminToken(const std::string& password);

}  // namespace orvex::installer
