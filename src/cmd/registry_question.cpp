/*
 * Works out which tasks an installation will run and, when harbor would be reinstalled over an
 * existing release, obtains consent first. The task list from `TasksThatRun` is the input of
 * `SettleRegistryReinstall`, which asks helm about the release and takes consent from the yes
 * option or the terminal. A result of 0 means go on; an answer is filled in only when a reinstall
 * was approved.
 */
#include "cmd/registry_question.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>


#include "core/config_keys.h"
#include "core/install_manager.h"
#include "core/taskrunner.h"
#include "deploy/plan_runner.h"
#include "host/context.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/shell.h"
#include "host/status_line.h"
#include "host/strings.h"

namespace orvex::cmd {
namespace {

constexpr int kReleaseQuestionSeconds = 10;

// The helm the run will use: the package's, else the one installed.
bool releaseInstalled(const std::string& ns) {
  auto [ctx, cancel] = ostool::WithTimeout(ostool::Context::Background(), std::chrono::seconds(kReleaseQuestionSeconds));
  const ostool::StringResult r = ostool::BashString(ctx, common::HelmStatusCommand("harbor", ns));
  cancel();
  return common::ReleaseInstalled(r, "harbor");
}

// One line from standard input, blanks around it dropped, in lower case.
std::string readAnswer() { return ostool::AsciiLower(ReadAnswerLine()); }

}  // namespace

std::vector<PlannedTask> TasksThatRun(const std::string& mod, bool modGiven, const taskrunner::Config& cfg) {
  auto [names, err] = manager::InstallTasks(modGiven ? mod : cfg.Get(keyname::kMod));
  // What a task derives for the tasks after it stays in this copy.
  taskrunner::OverlayConfig after(cfg);
  std::vector<PlannedTask> runs;
  // A task is kept only if its `PreCheck` passes, and it derives its values into the overlay at
  // once, because the checks of later tasks read them. The order of the names therefore matters.
  // Null means the task was left out, and its components are then not considered.
  const auto take = [&](const std::string& name, const std::string& parent) -> std::shared_ptr<taskrunner::TaskRunner> {
    if (!taskrunner::IsRegistered(name)) return nullptr;
    std::shared_ptr<taskrunner::TaskRunner> runner = taskrunner::NewTask(name);
    if (runner->PreCheck(ostool::Context::Background(), after).err) return nullptr;
    runs.push_back({name, parent});
    (void)runner->DeriveValues(after);
    return runner;
  };
  for (const std::string& name : names) {
    if (auto runner = take(name, "")) {
      // Components follow directly behind their parent, after it has derived its values. Their own
      // components are not followed.
      for (const std::string& component : runner->Components(after)) take(component, name);
    }
  }
  return runs;
}

std::string ReadAnswerLine() {
  std::string answer;
  char c = 0;
  for (;;) {
    // Reading single bytes takes nothing beyond the newline, so later input stays for whoever
    // reads next.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error keeps what was read so far, possibly nothing.
    if (n <= 0 || c == '\n') break;
    answer += c;
  }
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  // For an empty answer the search gives npos, which `substr` would throw on; `min` turns it into
  // 0.
  return answer.substr(std::min(answer.find_first_not_of(' '), answer.size()));
}

int SettleRegistryReinstall(const std::vector<PlannedTask>& tasks, const taskrunner::Config& cfg, bool dryRun,
                            bool yes, std::optional<manager::Answer>& answer) {
  const auto has = [&](const char* name) {
    return std::any_of(tasks.begin(), tasks.end(), [&](const PlannedTask& t) { return t.name == name; });
  };
  // A dry run asks the cluster nothing; a run that makes the cluster finds no release.
  if (dryRun || !has("harbor") || has("k8s")) return 0;
  const std::shared_ptr<taskrunner::TaskRunner> harbor = taskrunner::NewTask("harbor");
  const std::string ns = taskrunner::TaskKeyValue(cfg, harbor->Keys(cfg), keyname::kHarborNamespace);
  if (!releaseInstalled(ns)) return 0;

  const std::string question = "reinstall harbor in " + ns;
  // Comes before the terminal test, so an unattended run with consent needs no terminal.
  if (yes) {
    answer = manager::Answer{question, "yes", "--yes"};
    return 0;
  }
  if (::isatty(STDIN_FILENO) != 1) {
    output::Errorln(Sprintf("harbor is installed in %s; reinstalling deletes its images and data: add --yes to "
                            "reinstall it, or set HARBOR_ENABLED=0 to keep it",
                            ostool::EscapeControl(ns)));
    return 1;
  }
  (void)ostool::status::Write(
      STDERR_FILENO,
      Sprintf("harbor is installed in %s; reinstalling deletes its images and data. Reinstall? [y/N] ",
              ostool::EscapeControl(ns)),
      "stderr");
  const std::string said = readAnswer();
  // Anything else declines, including an empty line or end of input, because going on deletes
  // data.
  if (said != "y" && said != "yes") {
    Error declined("harbor reinstall declined; nothing was changed");
    declined.Hint("HARBOR_ENABLED=0 keeps the installed registry");
    output::Errorln(declined);
    output::ErrorHints(declined);
    return 1;
  }
  answer = manager::Answer{question, "yes", "terminal"};
  return 0;
}

}  // namespace orvex::cmd
