#include "installers/shared_steps.h"

#include <fmt/printf.h>

#include "core/run_record.h"
#include "deploy/appliers.h"
#include "host/output.h"
#include "host/shell.h"

namespace orvex::installer {

void openFirewallPorts(const ostool::Context& ctx, std::initializer_list<int> ports) {
  for (int port : ports) {
    const ostool::ExecResult r =
        ostool::BashEasy(ctx, fmt::sprintf("firewall-cmd --zone=public --add-port=%d/tcp --permanent", port));
    if (r.code == 0) common::NoteFirewallPort(port);
  }
  ostool::BashEasy(ctx, "firewall-cmd --reload");
}

Error applyComponent(std::string_view component, const std::string& manifest, taskrunner::ConfigMap& replace,
                     bool fatal) {
  if (Error err = common::LoadYAML(manifest, replace)) {
    output::Errorf("%s [FAIL] error:%s\n", component, err);
    if (fatal) return err;
    manager::RecordNonFatal(component, err);
    return {};
  }
  output::Infof("%s [OK]\n", component);
  return {};
}

}  // namespace orvex::installer
