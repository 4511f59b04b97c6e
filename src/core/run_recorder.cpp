#include "core/run_recorder.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "core/config_digests.h"
#include "core/config_keys.h"
#include "core/run_store.h"
#include "host/exit.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/transcript.h"

namespace orvex::manager {

RunRecorder::RunRecorder() : steady0_(SteadyClock::now()), wall0_(WallClock::now()) {}

void RunRecorder::Start(const std::vector<std::string>& argv, std::string identity, bool dryRun, bool skipCheck) {
  std::lock_guard lock(mu_);
  started_ = true;
  // Every time of the run comes from the monotonic clock, placed on the wall
  // clock once, here.
  steady0_ = SteadyClock::now();
  // Read right after the steady clock, so both mark the same moment. A step opened 90 s later is
  // given wall0_ plus 90 s, even if the wall clock was set in between.
  wall0_ = WallClock::now();
  run_.id = RunId(wall0_, static_cast<long>(::getpid()));
  run_.identity = std::move(identity);
  run_.dryRun = dryRun;
  run_.skipCheck = skipCheck;
  // Kept unmasked because EndRun builds the resume hint from it; whoever takes it from Argv has to
  // mask it before showing it.
  argv_ = argv;
  run_.command = MaskedCommandLine(argv);
  run_.scratch = pathtool::TmpPath();
}

bool RunRecorder::Started() const {
  std::lock_guard lock(mu_);
  return started_ && !done_;
}

// The first call counts and later ones do nothing. mask knows the secrets only from here on, so
// this belongs before the first message that could carry one.
void RunRecorder::CaptureConfig(const taskrunner::Config& cfg) {
  std::lock_guard lock(mu_);
  if (haveConfig_ || done_) return;
  haveConfig_ = true;
  if (run_.salt.empty()) run_.salt = NewSalt();
  // Digested under the host's key when the record is written.
  run_.configValues = ConfigValues(cfg);
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
    if (!row.secret) continue;
    if (std::string v = cfg.Get(row.name); !v.empty()) secrets_.push_back(std::move(v));
  }
  // Longer first, so that a secret holding another is masked whole.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // Comes after the secrets are collected, because mask also hides a secret that is part of a
  // plain value, such as a password inside a URL. A secret that is not set stays visibly empty.
  for (const auto& [key, value] : run_.configValues) {
    const bool secret = taskrunner::IsSecretKey(key) && !value.empty();
    const auto from = sources_.find(key);
    run_.effective[key] = {secret ? std::string("******") : mask(value),
                           from == sources_.end() ? std::string("default") : from->second};
  }
}

// Has to come before CaptureConfig, which otherwise notes "default" as the source of the keys.
void RunRecorder::SetSources(std::map<std::string, std::string> sources) {
  std::lock_guard lock(mu_);
  sources_ = std::move(sources);
}

void RunRecorder::SetTasks(const std::vector<std::string>& tasks) {
  std::lock_guard lock(mu_);
  if (haveTasks_ || done_) return;
  haveTasks_ = true;
  run_.tasks = tasks;
}

// Looks from the newest step back for a running one named parent, else settles for the newest
// running step, else -1. With only "tavira" running at index 0, any non-empty parent gives 0. The
// result is lower than the index of the step about to be added, so the links in Finish cannot form
// a loop.
int RunRecorder::owner(const std::string& parent) const {
  if (parent.empty()) return -1;
  int fallback = -1;
  for (int i = static_cast<int>(run_.steps.size()) - 1; i >= 0; --i) {
    const Step& s = run_.steps[static_cast<std::size_t>(i)];
    if (s.outcome != Outcome::Running) continue;
    if (s.name == parent) return i;
    if (fallback < 0) fallback = i;
  }
  return fallback;
}

// The returned index stays valid for the whole run: steps are only appended, and Finish reorders a
// copy.
std::size_t RunRecorder::Add(const std::string& name, const std::string& parent) {
  std::lock_guard lock(mu_);
  Step s;
  s.name = name;
  s.parent = parent;
  s.up = owner(parent);
  run_.steps.push_back(std::move(s));
  return run_.steps.size() - 1;
}

void RunRecorder::Open(std::size_t i) {
  std::lock_guard lock(mu_);
  if (done_ || i >= run_.steps.size()) return;
  Step& s = run_.steps[i];
  s.outcome = Outcome::Running;
  s.began = SteadyClock::now();
  s.start = wall0_ + std::chrono::duration_cast<WallClock::duration>(s.began - steady0_);
}

// Puts an opened step back to waiting. Left running, it would be recorded as failed by Finish if
// the run ended before its turn.
void RunRecorder::Pend(std::size_t i) {
  std::lock_guard lock(mu_);
  if (done_ || i >= run_.steps.size()) return;
  Step& s = run_.steps[i];
  s.outcome = Outcome::NotRun;
  s.start.reset();
  s.duration = {};
}

void RunRecorder::Close(std::size_t i, Outcome outcome, std::string message) {
  std::lock_guard lock(mu_);
  if (done_ || i >= run_.steps.size()) return;
  Step& s = run_.steps[i];
  s.outcome = outcome;
  s.message = mask(std::move(message));
  // A step closed without being opened keeps a zero duration, and the summary shows a dash for it.
  if (s.start) s.duration = SteadyClock::now() - s.began;
}

// EndRun offers to resume only when at least one step carries this mark.
void RunRecorder::MarkRun(std::size_t i) {
  std::lock_guard lock(mu_);
  if (done_ || i >= run_.steps.size()) return;
  run_.steps[i].ran = true;
}

void RunRecorder::AddApplied(Applied applied) {
  std::lock_guard lock(mu_);
  if (!started_ || done_) return;
  // While a component runs, its task is running too; the newest running step is the component, and
  // the entry belongs there. With no step running the entry is dropped.
  for (auto it = run_.steps.rbegin(); it != run_.steps.rend(); ++it) {
    if (it->outcome != Outcome::Running) continue;
    applied.file = mask(std::move(applied.file));
    for (AppliedObject& o : applied.objects) o.name = mask(std::move(o.name));
    it->applied.push_back(std::move(applied));
    return;
  }
}

void RunRecorder::AddAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  if (!done_) run_.answers.push_back(std::move(answer));
}

// Adds a step that is already finished, placed below the newest running one, whose own outcome
// stays as it is. Its duration is zero, so the summary shows 0.0s.
void RunRecorder::AddNonFatal(const std::string& name, const std::string& message) {
  std::lock_guard lock(mu_);
  if (done_) return;
  Step s;
  s.name = name;
  for (int i = static_cast<int>(run_.steps.size()) - 1; i >= 0; --i) {
    if (run_.steps[static_cast<std::size_t>(i)].outcome == Outcome::Running) {
      s.parent = run_.steps[static_cast<std::size_t>(i)].name;
      s.up = i;
      break;
    }
  }
  s.outcome = Outcome::FailedNotFatal;
  s.message = mask(message);
  s.began = SteadyClock::now();
  s.start = wall0_ + std::chrono::duration_cast<WallClock::duration>(s.began - steady0_);
  run_.steps.push_back(std::move(s));
}

std::optional<std::string> RunRecorder::InstalledBefore(const std::string& name, const std::string& parent) const {
  std::lock_guard lock(mu_);
  // Keyed by parent and name together, so a component does not match a top-level task of the same
  // name. The set is empty unless PrepareResume filled it.
  if (resumable_.count({parent, name})) return run_.resumedFrom;
  return std::nullopt;
}

void RunRecorder::AddResumed(const std::string& name, const std::string& parent, const std::string& id) {
  std::lock_guard lock(mu_);
  if (done_) return;
  Step s;
  s.name = name;
  s.parent = parent;
  s.up = owner(parent);
  // Recorded as installed, so that resuming this run skips it as well.
  s.outcome = Outcome::Installed;
  s.message = "installed by the run of " + id;
  s.installedBy = id;
  s.start = wall0_ + std::chrono::duration_cast<WallClock::duration>(SteadyClock::now() - steady0_);
  run_.steps.push_back(std::move(s));
}

// The first record with the same identity and dry-run setting decides, and older ones are not
// tried; this relies on ListRecords giving the newest first. The recorder is changed only after
// the checks have passed.
Error RunRecorder::PrepareResume(taskrunner::Config& cfg, const std::string& dir) {
  std::string identity;
  bool dryRun = false;
  {
    std::lock_guard lock(mu_);
    identity = run_.identity;
    dryRun = run_.dryRun;
  }
  const std::string what = dryRun ? identity + " --dry-run" : identity;
  if (Error err = CheckRecordDirForReading(dir)) return Errorf("cannot resume: %s", err);
  auto [names, err] = ListRecords(dir);
  if (err) return err;
  for (const std::string& name : names) {
    auto [text, rerr] = ReadRecordFile(dir + "/" + name);
    if (rerr) return Errorf("cannot resume: %s", rerr);
    auto [old, perr] = ParseRecord(text);
    // An unreadable record stops the search, as it cannot be told whether it was the last run of
    // this command.
    if (perr) return Errorf("cannot resume: run record %s: %s", name, perr);
    if (old.identity != identity || old.dryRun != dryRun) continue;

    const std::string id = name.substr(0, name.size() - 5);
    if (old.exitStatus == 0) {
      return Errorf("nothing to resume: the last run of %s (%s) succeeded", what, id);
    }
    std::string hostKey;
    if (old.digestScheme == kHmacScheme) {
      Error kerr;
      std::tie(hostKey, kerr) = DigestKey(dir);
      if (kerr) return Errorf("cannot resume: %s", kerr);
    }
    // Uses the old run's salt and scheme, since equal values give equal digests only under the
    // same salt and key.
    std::vector<std::string> changed = ChangedKeys(old.config, ConfigDigests(cfg, old.salt, hostKey));
    if (!changed.empty()) {
      std::string keys;
      for (const std::string& k : changed) keys += (keys.empty() ? "" : ", ") + k;
      return Errorf("cannot resume the run of %s: configuration changed since: %s", id, keys);
    }
    std::lock_guard lock(mu_);
    run_.resumedFrom = id;
    // Steps that failed, were skipped or never ran are not entered, so the resumed run takes them
    // up again.
    for (const Step& s : old.steps) {
      if (s.outcome == Outcome::Installed || s.outcome == Outcome::Uninstalled) resumable_.insert({s.parent, s.name});
    }
    return {};
  }
  return Errorf("nothing to resume: no run of %s is recorded", what);
}

void RunRecorder::Discard() {
  std::lock_guard lock(mu_);
  // Makes Finish return nothing, so a refused resume leaves no record. Such a record would be the
  // one that the next resume looks at.
  done_ = true;
}

std::optional<RunData> RunRecorder::Finish(int status) {
  std::lock_guard lock(mu_);
  if (!started_ || done_) return std::nullopt;
  done_ = true;
  const SteadyClock::time_point now = SteadyClock::now();
  // Follows the shell's convention of 128 plus the signal number: status 130 reads as signal 2.
  const std::string why = status > 128 ? Sprintf("interrupted by signal %d", status - 128)
                                       : Sprintf("the run ended with exit status %d while this step ran", status);
  for (Step& s : run_.steps) {
    if (s.outcome != Outcome::Running) continue;
    s.outcome = Outcome::Failed;
    s.message = why;
    s.duration = now - s.began;
  }
  run_.exitStatus = status;
  run_.total = now - steady0_;
  // Steps were kept in the order they were added; the record lists each task's
  // components right after it, in their own order.
  RunData out = run_;
  out.steps.clear();
  std::vector<std::vector<std::size_t>> children(run_.steps.size());
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < run_.steps.size(); ++i) {
    const int up = run_.steps[i].up;
    (up < 0 ? roots : children[static_cast<std::size_t>(up)]).push_back(i);
  }
  // Puts each step before its components. If tavira and harbor were added first and then mysql
  // below tavira, the order becomes tavira, mysql, harbor with depths 0, 1, 0. The up fields in
  // the result still refer to the recorder's order.
  std::function<void(std::size_t, int)> visit = [&](std::size_t i, int depth) {
    out.steps.push_back(run_.steps[i]);
    out.steps.back().depth = depth;
    for (std::size_t c : children[i]) visit(c, depth + 1);
  };
  for (std::size_t r : roots) visit(r, 0);
  return out;
}

std::vector<std::string> RunRecorder::Argv() const {
  std::lock_guard lock(mu_);
  return argv_;
}

std::string RunRecorder::Id() const {
  std::lock_guard lock(mu_);
  return run_.id;
}

std::string RunRecorder::Command() const {
  std::lock_guard lock(mu_);
  return run_.command;
}

void RunRecorder::SetTranscript(std::string path, Error problem) {
  std::lock_guard lock(mu_);
  run_.transcript = std::move(path);
  transcriptProblem_ = std::move(problem);
}

Error RunRecorder::TranscriptProblem() const {
  std::lock_guard lock(mu_);
  return transcriptProblem_;
}

// The shell-quoted form is searched for as well, because a secret with a quote in it looks
// different inside a quoted command line.
std::string RunRecorder::mask(std::string text) const {
  // One pass over every form of every secret: replaced one at a time, two
  // overlapping secrets left a part of the second behind.
  std::vector<std::string> forms;
  for (const std::string& secret : secrets_) {
    forms.push_back(secret);
    forms.push_back(ostool::ShellQuote(secret));
  }
  return ostool::Masked(text, forms);
}

// ---------------------------------------------------------------------------

RunRecorder& Recorder() {
  static auto* r = new RunRecorder;  // read by the exit step, which may run late
  return *r;
}

void StartRun(const std::vector<std::string>& argv, const std::string& identity, bool dryRun, bool skipCheck) {
  static std::once_flag registered;
  Recorder().Start(argv, identity, dryRun, skipCheck);
  // Registered once even when StartRun is called again, so the exit step does not run twice.
  std::call_once(registered, [] { ostool::AtExit([](int status) { EndRun(Recorder(), status, RecordDir()); }); });
}

Error PrepareResume(taskrunner::Config& cfg) {
  RunRecorder& rec = Recorder();
  Error err = rec.PrepareResume(cfg, RecordDir());
  if (err) {
    rec.Discard();
    return err;
  }
  // Only after the resume was accepted; a refused one has been discarded and needs no
  // configuration.
  rec.CaptureConfig(cfg);
  return {};
}

void StartTranscript(const std::vector<std::string>& secretForms) {
  RunRecorder& rec = Recorder();
  if (!rec.Started()) return;
  // The secrets have to be known before Open, which is already given the command line to write.
  ostool::transcript::AddSecrets(secretForms);
  const std::string dir = RecordDir();
  Error problem = PrepareRecordDir(dir);
  std::string path;
  if (!problem) {
    path = dir + "/" + rec.Id() + kTranscriptSuffix;
    problem = ostool::transcript::Open(path, "orvex-installer run " + rec.Id() + ": " + rec.Command());
  }
  // A transcript that could not be opened does not stop the run: the record names none, and EndRun
  // reports the problem.
  if (problem) path.clear();
  rec.SetTranscript(std::move(path), std::move(problem));
}

void EndRun(RunRecorder& rec, int status, const std::string& dir) {
  std::optional<RunData> run = rec.Finish(status);
  if (!run) return;
  // A transcript that lost lines is not the run's account: neither the record nor
  // the summary names it.
  const Error lost = ostool::transcript::Lost();
  // Saved before the record's copy is cleared, as the warnings below still need to know whether
  // there was a transcript.
  const std::string transcriptPath = run->transcript;
  if (lost) run->transcript.clear();
  Error werr = WriteRecord(dir, *run);
  if (!run->steps.empty()) {
    for (const SummaryLine& line : Summary(*run)) {
      if (line.warning) {
        output::Warnf("%s\n", line.text);
      } else {
        output::Infof("%s\n", line.text);
      }
    }
  }
  if (werr) output::Warnln("run record not written: ", werr);
  if (Error terr = rec.TranscriptProblem()) output::Warnln("transcript not kept: ", terr);
  // Asked a second time because lines printed since the first check may have been lost too.
  if (Error late = ostool::transcript::Lost(); late && !transcriptPath.empty()) {
    output::Warnln("transcript incomplete, everything after a failed write is missing: ", late);
  } else if (ostool::transcript::Cut() && !transcriptPath.empty()) {
    output::Warnf("transcript cut at its size limit: %s\n", transcriptPath);
  }
  // A run that failed before any step's run began has nothing to resume.
  const bool ran = std::any_of(run->steps.begin(), run->steps.end(), [](const Step& s) { return s.ran; });
  // Resuming reads the record, so there is no hint when it could not be written.
  if (status != 0 && !werr && ran) {
    std::vector<std::string> argv = rec.Argv();
    // The command of a resumed run has the flag already and must not collect a second one.
    if (std::find(argv.begin(), argv.end(), "--resume") == argv.end()) argv.push_back("--resume");
    output::Infof("resume with: %s\n", MaskedCommandLine(argv));
  }
}

}  // namespace orvex::manager
