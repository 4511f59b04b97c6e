#include "cmd/startup.h"

#include <unistd.h>

#include <string>

#include "core/config.h"
#include "core/config_keys.h"
#include "host/exit.h"
#include "host/log.h"
#include "host/output.h"
#include "host/status_line.h"
#include "host/pathtool.h"
#include "host/signals.h"
#include "installers/register_all.h"

namespace orvex::cmd {

void Startup(int argc, const char* const* argv) {
  ostool::InstallSignalHandling();
  taskrunner::TakeEnvSnapshot();
  taskrunner::RegisterConfigKeys();

  // Decided before the command line is parsed, so that its own errors follow --color.
  std::string holder;
  const std::string* noColor = taskrunner::LookupEnv("NO_COLOR", holder);
  const bool noColorSet = noColor && !noColor->empty();
  std::string forceHolder;
  const std::string* force = taskrunner::LookupEnv("CLICOLOR_FORCE", forceHolder);
  const bool forced = force && *force == "1";
  const output::ColorFlag flag = output::FindColorFlag(argc, argv);
  output::Init(output::ColorOn(flag, noColorSet, forced, ::isatty(STDOUT_FILENO) == 1),
               output::ColorOn(flag, noColorSet, forced, ::isatty(STDERR_FILENO) == 1));
  // The live line of a wait is drawn only where it can be redrawn in place.
  ostool::status::Enable(::isatty(STDERR_FILENO) == 1);

  const char* argv0 = argc > 0 ? argv[0] : "";
  pathtool::SetProgramPath(argv0 ? argv0 : "");
  std::string stale;
  if (Error err = pathtool::MakeScratchDir(&stale)) {
    output::Errorln(err);
    ostool::Exit(2);
  }
  // Said after the run's own lines, which stay as they were.
  if (!stale.empty()) {
    ostool::AtExitLast([stale](int) {
      output::Warnf("scratch directory %s was left by an earlier process: moved to %s\n", pathtool::TmpPath(), stale);
    });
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
