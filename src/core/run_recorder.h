#pragma once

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
#include "core/run_record.h"
#include "host/error.h"

// The account of one run as it happens: every step the install managers pre-check
// and run, and resuming a failed run from what it left undone.
namespace orvex::manager {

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
  // The innermost running step applied this (in either mode); nothing when no
  // step runs.
  void AddApplied(Applied applied);
  // Where each key's value came from ("flag", "environment", "file"; a key not
  // named came from its default), for the effective configuration CaptureConfig keeps.
  void SetSources(std::map<std::string, std::string> sources);
  // A question settled before the run began.
  void AddAnswer(Answer answer);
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
  // The run's id and its masked command line, once started.
  std::string Id() const;
  std::string Command() const;
  // Where the run's transcript is kept, or why it is not (`path` empty).
  void SetTranscript(std::string path, Error problem);
  Error TranscriptProblem() const;

 private:
  // The running step a new step with this parent belongs to, or -1.
  int owner(const std::string& parent) const;
  std::string mask(std::string text) const;

  mutable std::mutex mu_;
  bool started_ = false;
  bool done_ = false;
  RunData run_;
  std::vector<std::string> argv_;
  Error transcriptProblem_;
  bool haveConfig_ = false;
  bool haveTasks_ = false;
  std::vector<std::string> secrets_;  // values of secret keys, masked in messages
  std::map<std::string, std::string> sources_;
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

// Starts the run's transcript beside the records, `secretForms` hidden in it. After
// PrepareResume: the records' directory is looked at as it was found before it is
// made or closed for writing.
void StartTranscript(const std::vector<std::string>& secretForms);

// What the exit step does, for tests: prints the summary, writes the record into
// `dir` and after a failure prints the resume command line.
void EndRun(RunRecorder& rec, int status, const std::string& dir);

}  // namespace orvex::manager
