#include "cmd/startup.h"

#include <unistd.h>

#include <string>

#include "core/config.h"
#include "core/config_keys.h"
#include "host/exit.h"
#include "host/log.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/signals.h"
#include "installers/register_all.h"

namespace orvex::cmd {

void Startup(const char* argv0) {
  ostool::InstallSignalHandling();
  taskrunner::TakeEnvSnapshot();
  taskrunner::RegisterConfigKeys();

  std::string holder;
  const std::string* noColor = taskrunner::LookupEnv("NO_COLOR", holder);
  output::Init(!(noColor && !noColor->empty()));

  pathtool::SetProgramPath(argv0 ? argv0 : "");
  if (Error err = pathtool::MakeScratchDir()) {
    output::Errorln(err);
    ostool::Exit(2);
  }
  // A run that wrote nothing there (help, a typo, an early failure) leaves no litter;
  // rmdir keeps a directory that holds anything.
  ostool::AtExit([](int) { ::rmdir(pathtool::TmpPath().c_str()); });

  std::string levelHolder;
  const std::string* level = taskrunner::LookupEnv("LOG_LEVEL", levelHolder);
  if (Error err = log::Setup(level)) {
    output::Errorln(err);
    ostool::Exit(2);
  }

  installer::RegisterAll();
}

}  // namespace orvex::cmd
