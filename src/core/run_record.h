#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "host/error.h"

// The account of one run: every step the install managers pre-check and run, the
// summary printed when the process ends, the JSON record kept in logs/runs, and
// resuming a failed run from what it left undone.
namespace orvex::manager {

enum class Outcome {
  NotRun,          // passed its check, never started
  Running,         // started, not finished yet
  Installed,
  Planned,         // a dry run recorded what the step would do
  Skipped,         // the pre-check asked for it; the message says why
  Failed,          // the message is the error text
  FailedNotFatal,  // a component that printed [FAIL] without failing its task
};

// "not run", "installed", "planned", "skipped", "failed", "failed (not fatal)"; a step still
// running reads "running".
std::string_view OutcomeText(Outcome o);

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

struct Step {
  std::string name;
  std::string parent;  // the task this component belongs to; empty for none
  Outcome outcome = Outcome::NotRun;
  std::string message;
  std::optional<WallClock::time_point> start;  // unset while never started
  SteadyClock::duration duration{};
  int depth = 0;                  // nesting below the top-level tasks, for the summary
  std::string installedBy;        // set when a resume skipped it: the earlier run's id
  SteadyClock::time_point began;  // while running
  int up = -1;                    // the recorder's index of the step it belongs to
  bool ran = false;               // its task's run was called, not only its check
};

// Everything a record holds.
struct RunData {
  std::string id;        // "<UTC time>-<pid>", the record's file stem
  std::string identity;  // the command's path: "install", "install tavira", ...
  bool dryRun = false;
  bool skipCheck = false;  // the install went past its preflight gate (--skip-check)
  std::string command;  // the command line as invoked, secret values masked
  std::vector<std::string> tasks;
  std::string salt;                           // hex; the config digests are salted with it
  std::map<std::string, std::string> config;  // key -> salted digest of its value
  // "hmac-sha256" for digests keyed with the host's digest key; empty for the
  // plain salted SHA-256 of older records.
  std::string digestScheme;
  // The values themselves, in memory only: WriteRecord turns them into digests
  // under the host's key and never writes them.
  std::map<std::string, std::string> configValues;
  std::vector<Step> steps;
  int exitStatus = 0;
  std::string scratch;
  std::string resumedFrom;  // the id of the run this one resumed, or empty
  SteadyClock::duration total{};
};

// ---------------------------------------------------------------------------
// Pure pieces, used by the recorder and tested on their own.

// "20240501T101502.123Z-4242": sorts in time order, carries no colon.
std::string RunId(WallClock::time_point t, long pid);
// "2024-05-01T10:15:02.123Z".
std::string IsoUtc(WallClock::time_point t);
// "0.4s", "12.0s", "2m05.3s", "1h02m05.3s".
std::string FormatDuration(SteadyClock::duration d);

// A fresh random salt (hex).
std::string NewSalt();
// The scheme of digests keyed with the host's digest key.
inline constexpr const char* kHmacScheme = "hmac-sha256";
// One digest per known configuration key over the salt, the key and its value, so
// equal values of two keys or two runs with different salts look unrelated: an
// HMAC-SHA-256 under `hostKey`, or with no key the plain SHA-256 older records hold.
std::map<std::string, std::string> ConfigDigests(const taskrunner::Config& cfg, const std::string& salt,
                                                 std::string_view hostKey = {});
std::map<std::string, std::string> ValueDigests(const std::map<std::string, std::string>& values,
                                                const std::string& salt, std::string_view hostKey);

// The host's digest key, <dir>/.digest-key: 32 random bytes, owner-only, made on
// first need; it never leaves the host, so a record that does gives no way to try
// guessed passwords against its digests. A key file that is not a regular file of
// ours, closed to others and of the right size is refused.
inline constexpr const char* kDigestKeyName = ".digest-key";
std::pair<std::string, Error> DigestKey(const std::string& dir);
// The keys whose digests differ (missing on either side counts), in key order.
std::vector<std::string> ChangedKeys(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& now);

// The command line for the record and the resume hint: each argument shell-quoted
// where needed, the values of secret key flags (--business_masters X,
// --business_masters=X) shown as six asterisks.
std::string MaskedCommandLine(const std::vector<std::string>& argv);

// Console lines of the summary block.
struct SummaryLine {
  bool warning = false;
  std::string text;
};
std::vector<SummaryLine> Summary(const RunData& run);

// The record as JSON text, and back (only what resuming needs is checked).
std::string RecordJson(const RunData& run);
std::pair<RunData, Error> ParseRecord(std::string_view json);

// Writes <dir>/<id>.json owner-only through a temporary name, making `dir` (0700)
// when missing; a directory that is a link, someone else's or open to others is
// refused. The run's configuration values become digests under the host's key.
// Then keeps the newest `keep` records.
Error WriteRecord(const std::string& dir, const RunData& run, std::size_t keep = 50);
// Deletes all but the newest `keep` records (by name) in `dir`; other files stay.
// The scratch directory a deleted record names goes with it, when it is one the
// installer made: /tmp/<pid>, a directory (not a link) of this user closed to
// others, of no running process.
Error PruneRecords(const std::string& dir, std::size_t keep);
// The record file names of `dir`, newest first; none when `dir` does not exist.
std::pair<std::vector<std::string>, Error> ListRecords(const std::string& dir);

// Where the records live: <executable's directory>/logs/runs.
std::string RecordDir();

// ---------------------------------------------------------------------------

// Collects the steps of one run. The install managers feed it from the main thread;
// the exit step reads it from whichever thread ends the process, so every call locks.
class RunRecorder {
 public:
  RunRecorder();

  // The run begins: the command line (argv[0] first) and the command's identity.
  void Start(const std::vector<std::string>& argv, std::string identity, bool dryRun, bool skipCheck = false);
  bool Started() const;
  // Takes the config digests; the first call counts, so that values the tasks set
  // later (URL_DOMAIN) do not change what the run started with.
  void CaptureConfig(const taskrunner::Config& cfg);
  // The top-level task list; the first call counts.
  void SetTasks(const std::vector<std::string>& tasks);

  // A step that passed or awaits its check: not run until Open.
  std::size_t Add(const std::string& name, const std::string& parent);
  void Open(std::size_t i);
  // Back to not run (the check passed; the run comes later).
  void Pend(std::size_t i);
  void Close(std::size_t i, Outcome outcome, std::string message = {});
  // The step's check passed and its run begins.
  void MarkRun(std::size_t i);
  // A component of the innermost running task failed without failing it.
  void AddNonFatal(const std::string& name, const std::string& message);

  // Resuming: the id of the earlier run that installed (parent, name), if the
  // resume skips it; and the step that records the skip.
  std::optional<std::string> InstalledBefore(const std::string& name, const std::string& parent) const;
  void AddResumed(const std::string& name, const std::string& parent, const std::string& id);

  // Reads the newest record of this command in `dir`; see manager::PrepareResume.
  Error PrepareResume(taskrunner::Config& cfg, const std::string& dir);
  // Nothing of this run is kept or printed (a refused resume).
  void Discard();

  // The run ends: open steps fail, the record's data is returned; later calls of
  // any operation change nothing. Empty when the run never started or was discarded.
  std::optional<RunData> Finish(int status);
  // The command line as Start got it.
  std::vector<std::string> Argv() const;

 private:
  // The running step a new step with this parent belongs to, or -1.
  int owner(const std::string& parent) const;
  std::string mask(std::string text) const;

  mutable std::mutex mu_;
  bool started_ = false;
  bool done_ = false;
  RunData run_;
  std::vector<std::string> argv_;
  bool haveConfig_ = false;
  bool haveTasks_ = false;
  std::vector<std::string> secrets_;  // values of secret keys, masked in messages
  std::set<std::pair<std::string, std::string>> resumable_;  // (parent, name)
  SteadyClock::time_point steady0_;
  WallClock::time_point wall0_;
};

// The process-wide recorder the install managers use.
RunRecorder& Recorder();

// For start-up, once an install command is chosen: records the command line and
// the command's identity and registers the exit step that prints the summary,
// writes the record and, after a failure, prints how to resume.
void StartRun(const std::vector<std::string>& argv, const std::string& identity, bool dryRun,
              bool skipCheck = false);

// For --resume, after the configuration is read and before any task: the newest
// record of the same command must be a failed run whose configuration digests equal
// today's; its installed steps are then skipped. Otherwise an error (nothing to
// resume, or the keys that changed) and the run keeps no record.
Error PrepareResume(taskrunner::Config& cfg);

// For components that print [FAIL] without failing their task.
void RecordNonFatal(std::string_view component, const Error& err);

// What the exit step does, for tests: prints the summary, writes the record into
// `dir` and after a failure prints the resume command line.
void EndRun(RunRecorder& rec, int status, const std::string& dir);

}  // namespace orvex::manager
