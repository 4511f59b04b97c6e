/*
 * Carries out or records the steps that appliers and tasks hand over. LiveRunner checks the
 * context, then runs a step's command or calls its closure. DryRunner derives from it, writes
 * cluster commands into a shared DryRunScript and leaves the closures uncalled, but sends host
 * steps through the live code. The script object gathers the command count, links and ports along
 * the way, so ClosingLine is complete only after the last step.
 */
#include "deploy/command_runners.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/run_record.h"
#include "deploy/appliers.h"
#include "host/filetool.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"

namespace orvex::common {
namespace {

using taskrunner::Echo;

ostool::ExecResult run(const ostool::Context& ctx, const ostool::Command& cmd, Echo echo) {
  if (echo == Echo::Console) {
    return ostool::Bash(ctx, cmd, ostool::InStream::Stdin(), ostool::OutStream::Stdout(), ostool::OutStream::Stderr());
  }
  return ostool::Bash(ctx, cmd, ostool::InStream::None(), ostool::OutStream::None(), ostool::OutStream::None());
}

// A run whose context has ended starts nothing more.
Error stopped(const ostool::Context& ctx) { return ctx.Err(); }

// "/usr/local/bin/helm" gives "/usr/local/bin". A path without a slash comes back whole, since
// rfind then returns npos.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The script's first lines: what made it and how to run it.
std::string scriptHeader(const std::string& script, std::vector<std::string> argv) {
  // `argv` is a copy, so this fallback name does not reach the caller's list.
  if (argv.empty()) argv.push_back("orvex-installer");
  return fmt::format(
      "#!/usr/bin/env bash\n"
      "# {}\n"
      "# written by that dry run at {}; nothing in it has been run\n"
      "# replay with: bash {}\n",
      manager::MaskedCommandLine(argv), manager::IsoUtc(std::chrono::system_clock::now()), ostool::ShellQuote(script));
}

std::string joinedAnd(const std::vector<std::string>& files) {
  std::string text;
  for (std::size_t i = 0; i < files.size(); ++i) text += (i ? " and " : "") + files[i];
  return text;
}

}  // namespace

DryRunScript::DryRunScript(std::vector<std::string> argv) : argv_(std::move(argv)) {}

std::string DryRunScript::Path() { return pathtool::TmpPath() + "/dry-run.sh"; }

Error DryRunScript::Record(std::string_view line) {
  const std::string script = Path();
  // The path is compared instead of a flag, so if Path() comes to name another file, that one gets
  // its own header and count.
  const bool first = started_ != script;
  // An earlier process with the same id may have left its script here: the run's
  // own is made anew, owner-only. Anything else in its place (a link, a
  // directory, a FIFO, a device) is refused by the open below, never followed.
  struct stat st {};
  // lstat looks at the entry itself, so a link is not mistaken for its target. A failed unlink
  // needs no handling: O_EXCL makes the open fail if the file is still there.
  if (first && ::lstat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(script.c_str());
  auto [f, err] = filetool::OpenRegular(script, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | (first ? O_EXCL : 0),
                                        0600);
  std::string text;
  if (!err && first) {
    // The umask can take bits from the mode given at open; fchmod sets exactly 0600, and on the
    // open file, whatever the path names by now.
    if (::fchmod(f.fd(), 0600) != 0) {
      err = filetool::SysError("chmod", script, errno);
    } else {
      // Set only once open and chmod have worked; after an earlier failure the next Record still
      // counts as the first and begins anew.
      started_ = script;
      commands_ = 0;
      text = scriptHeader(script, argv_);
    }
  }
  if (!err) {
    text += line;
    text += '\n';
    // One write per line, so that each line lands whole at the end of the script.
    err = filetool::WriteAll(f.fd(), text, script);
  }
  if (!err) {
    // A write error may surface only at close, so a failed close also counts as a missing command.
    if (Error closeErr = f.Close()) err = Errorf("%s: %s", script, closeErr);
  }
  if (err) {
    output::Errorf("the dry-run script misses a command: %s\n", err);
  } else {
    // Counts recorded commands, not the header. A chart step adds two, its uninstall and its
    // install, because its copy is run and not recorded.
    ++commands_;
  }
  return err;
}

void DryRunScript::Made(const taskrunner::HostStep& step) {
  // A linear search keeps the order of first use, which the closing line shows. An empty link or
  // port 0 means the step made none.
  if (!step.link.empty() && std::find(links_.begin(), links_.end(), step.link) == links_.end()) {
    links_.push_back(step.link);
  }
  if (step.port != 0 && std::find(ports_.begin(), ports_.end(), step.port) == ports_.end()) {
    ports_.push_back(step.port);
  }
}

std::string DryRunScript::ClosingLine() const {
  std::string line = fmt::format("dry run: the cluster was not changed; {} command{} {} in {}", commands_,
                                 commands_ == 1 ? "" : "s", commands_ == 1 ? "is" : "are", Path());
  std::vector<std::string> parts;
  if (!links_.empty()) {
    // Links of one directory read as dir/{a,b,c}.
    const std::string dir = parentOf(links_.front());
    // One differing parent is enough to list full paths; braces are used only for two or more
    // links that share a directory.
    const bool oneDir =
        std::all_of(links_.begin(), links_.end(), [&](const std::string& l) { return parentOf(l) == dir; });
    std::string text = links_.size() == 1 ? "link " : "links ";
    if (oneDir && links_.size() > 1) {
      text += dir + "/{";
      // The 1 skips the slash: with dir "/usr/local/bin", 14 characters, "/usr/local/bin/helm" is
      // cut at 15 and leaves "helm".
      for (std::size_t i = 0; i < links_.size(); ++i) text += (i ? "," : "") + links_[i].substr(dir.size() + 1);
      text += "}";
    } else {
      for (std::size_t i = 0; i < links_.size(); ++i) text += (i ? ", " : "") + links_[i];
    }
    parts.push_back(text);
  }
  if (!ports_.empty()) {
    std::string text = ports_.size() == 1 ? "firewall port " : "firewall ports ";
    for (std::size_t i = 0; i < ports_.size(); ++i) text += fmt::format("{}{}/tcp", i ? ", " : "", ports_[i]);
    parts.push_back(text);
  }
  // Without links or ports the "this host" clause is left out.
  if (!parts.empty()) {
    line += "; this host: ";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
  }
  return line + "; see 'orvex-installer plan' for what would change on the cluster";
}

Error LiveRunner::Apply(const ostool::Context& ctx, const taskrunner::ApplyStep& step) {
  if (Error err = stopped(ctx)) return err;
  return step.live(ctx);
}

Error LiveRunner::LoadSql(const ostool::Context& ctx, const taskrunner::SqlStep& step) {
  if (Error err = stopped(ctx)) return err;
  return step.live(ctx);
}

Error LiveRunner::Chart(const ostool::Context& ctx, const taskrunner::ChartStep& step) {
  // A release that is not there yet costs one Helm error on the terminal.
  if (Error err = ChangeCluster(ctx, {step.uninstall, step.uninstall}, Echo::Console)) return err;
  // A missing archive shows up as a failing install.
  ostool::BashEasy(ctx, step.copy);
  // The copy may have outlasted the run, so the context is asked again before the install starts.
  if (Error err = stopped(ctx)) return err;
  return step.live(ctx);
}

Error LiveRunner::ChangeCluster(const ostool::Context& ctx, const ostool::Command& cmd, Echo echo) {
  if (Error err = stopped(ctx)) return err;
  // The command's own result is dropped, so a failed uninstall does not stop a chart step; only an
  // ended context is reported. A caller that needs the exit code uses RunChange.
  run(ctx, cmd, echo);
  return stopped(ctx);
}

ostool::ExecResult LiveRunner::RunChange(const ostool::Context& ctx, const ostool::Command& cmd, Echo echo) {
  if (Error err = stopped(ctx)) return {-1, std::move(err)};
  return run(ctx, cmd, echo);
}

int LiveRunner::ChangeHost(const ostool::Context& ctx, const taskrunner::HostStep& step) {
  // With only a code to return, an ended context becomes -1, so callers see it as a failure.
  if (stopped(ctx)) return -1;
  return run(ctx, {step.cmd, step.cmd}, step.echo).code;
}

Error LiveRunner::Ask(const ostool::Context& ctx, const std::function<Error(const ostool::Context&)>& question) {
  if (Error err = stopped(ctx)) return err;
  return question(ctx);
}

bool LiveRunner::AwaitReady(const ostool::Context& ctx, const std::function<bool(const ostool::Context&)>& wait) {
  // The order matters: `wait` is not called once the context has ended.
  return !stopped(ctx) && wait(ctx);
}

Error DryRunner::Apply(const ostool::Context& ctx, const taskrunner::ApplyStep& step) {
  if (Error err = stopped(ctx)) return err;
  output::Warnf("Dry-run enabled...Yaml stored in %s\n", joinedAnd(step.rendered));
  // step.live is left uncalled; its command lines go into the script instead.
  return recordAll(step.lines);
}

// The lines of a step in the script, in order; the first that cannot be written
// ends the step.
Error DryRunner::recordAll(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (Error err = script_->Record(line)) return err;
  }
  return {};
}

Error DryRunner::LoadSql(const ostool::Context& ctx, const taskrunner::SqlStep& step) {
  if (Error err = stopped(ctx)) return err;
  output::Warnf("Dry-run enabled...SQL stored in %s\n", step.rendered);
  return script_->Record(step.line);
}

Error DryRunner::Chart(const ostool::Context& ctx, const taskrunner::ChartStep& step) {
  // The script replays what the live run would do, the uninstall included.
  if (Error err = ChangeCluster(ctx, {step.uninstall, step.uninstall}, Echo::Console)) return err;
  // The copy really runs, because the recorded install line names the scratch copy and no line of
  // the script makes it.
  ostool::BashEasy(ctx, step.copy);
  if (Error err = stopped(ctx)) return err;
  output::Warnf("Dry-run enabled...config file stored in %s, chart file stored in %s\n", step.values, step.chartCopy);
  return script_->Record(step.install);
}

Error DryRunner::ChangeCluster(const ostool::Context& ctx, const ostool::Command& cmd, Echo) {
  if (Error err = stopped(ctx)) return err;
  // Records the form that is run, not the one for display, so the script can be replayed.
  return script_->Record(cmd.run);
}

ostool::ExecResult DryRunner::RunChange(const ostool::Context& ctx, const ostool::Command& cmd, Echo echo) {
  if (Error err = ChangeCluster(ctx, cmd, echo)) return {-1, std::move(err)};
  // Code 0 lets the caller go on as if the command had succeeded.
  return {0, {}};
}

int DryRunner::ChangeHost(const ostool::Context& ctx, const taskrunner::HostStep& step) {
  // The qualified name calls the live version; a plain ChangeHost would call this override again
  // without end.
  const int code = LiveRunner::ChangeHost(ctx, step);
  if (code == 0) script_->Made(step);
  return code;
}

// Ignores the asked directory, so files meant to replace live ones land in the scratch directory.
std::string DryRunner::HostDir(const std::string&) const { return pathtool::TmpPath(); }

std::unique_ptr<taskrunner::CommandRunner> NewCommandRunner(std::shared_ptr<DryRunScript> dryRun) {
  if (dryRun) return std::make_unique<DryRunner>(std::move(dryRun));
  return std::make_unique<LiveRunner>();
}

}  // namespace orvex::common
