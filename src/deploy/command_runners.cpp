#include "deploy/command_runners.h"

#include "deploy/appliers.h"
#include "host/output.h"
#include "host/pathtool.h"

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

// The lines of a step in the script, in order; the first that cannot be written
// ends the step.
Error recordAll(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (Error err = RecordDryRun(line)) return err;
  }
  return {};
}

std::string joinedAnd(const std::vector<std::string>& files) {
  std::string text;
  for (std::size_t i = 0; i < files.size(); ++i) text += (i ? " and " : "") + files[i];
  return text;
}

}  // namespace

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
  if (Error err = stopped(ctx)) return err;
  return step.live(ctx);
}

Error LiveRunner::ChangeCluster(const ostool::Context& ctx, const ostool::Command& cmd, Echo echo) {
  if (Error err = stopped(ctx)) return err;
  run(ctx, cmd, echo);
  return stopped(ctx);
}

ostool::ExecResult LiveRunner::RunChange(const ostool::Context& ctx, const ostool::Command& cmd, Echo echo) {
  if (Error err = stopped(ctx)) return {-1, std::move(err)};
  return run(ctx, cmd, echo);
}

int LiveRunner::ChangeHost(const ostool::Context& ctx, const taskrunner::HostStep& step) {
  if (stopped(ctx)) return -1;
  return run(ctx, {step.cmd, step.cmd}, step.echo).code;
}

Error LiveRunner::Ask(const ostool::Context& ctx, const std::function<Error(const ostool::Context&)>& question) {
  if (Error err = stopped(ctx)) return err;
  return question(ctx);
}

bool LiveRunner::AwaitReady(const ostool::Context& ctx, const std::function<bool(const ostool::Context&)>& wait) {
  return !stopped(ctx) && wait(ctx);
}

Error DryRunner::Apply(const ostool::Context& ctx, const taskrunner::ApplyStep& step) {
  if (Error err = stopped(ctx)) return err;
  output::Warnf("Dry-run enabled...Yaml stored in %s\n", joinedAnd(step.rendered));
  return recordAll(step.lines);
}

Error DryRunner::LoadSql(const ostool::Context& ctx, const taskrunner::SqlStep& step) {
  if (Error err = stopped(ctx)) return err;
  output::Warnf("Dry-run enabled...SQL stored in %s\n", step.rendered);
  return RecordDryRun(step.line);
}

Error DryRunner::Chart(const ostool::Context& ctx, const taskrunner::ChartStep& step) {
  // The script replays what the live run would do, the uninstall included.
  if (Error err = ChangeCluster(ctx, {step.uninstall, step.uninstall}, Echo::Console)) return err;
  ostool::BashEasy(ctx, step.copy);
  if (Error err = stopped(ctx)) return err;
  output::Warnf("Dry-run enabled...config file stored in %s, chart file stored in %s\n", step.values, step.chartCopy);
  return RecordDryRun(step.install);
}

Error DryRunner::ChangeCluster(const ostool::Context& ctx, const ostool::Command& cmd, Echo) {
  if (Error err = stopped(ctx)) return err;
  return RecordDryRun(cmd.run);
}

ostool::ExecResult DryRunner::RunChange(const ostool::Context& ctx, const ostool::Command& cmd, Echo echo) {
  if (Error err = ChangeCluster(ctx, cmd, echo)) return {-1, std::move(err)};
  return {0, {}};
}

std::string DryRunner::HostDir(const std::string&) const { return pathtool::TmpPath(); }

std::unique_ptr<taskrunner::CommandRunner> NewCommandRunner(bool dryRun) {
  if (dryRun) return std::make_unique<DryRunner>();
  return std::make_unique<LiveRunner>();
}

}  // namespace orvex::common
