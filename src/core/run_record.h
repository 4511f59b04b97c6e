#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/error.h"

// The record of one run: its steps and outcomes, the summary printed when the
// process ends, and the JSON form kept in logs/runs (see run_store.h for where, and
// run_recorder.h for how a run fills it).
namespace orvex::manager {

enum class Outcome {
  NotRun,          // passed its check, never started
  Running,         // started, not finished yet
  Installed,
  Planned,         // a dry run recorded what the step would do
  Skipped,         // the pre-check asked for it; the message says why
  Failed,          // the message is the error text
  FailedNotFatal,  // a component that printed [FAIL] without failing its task
  Uninstalled,     // an uninstall removed it; the message says what data it kept
};

// "not run", "installed", "planned", "skipped", "failed", "failed (not fatal)"; a step still
// running reads "running".
std::string_view OutcomeText(Outcome o);

// One object of an applied manifest, as the rendered file names it; the namespace
// is empty when the file leaves it to kubectl.
struct AppliedObject {
  std::string apiVersion;
  std::string kind;
  std::string ns;
  std::string name;
  friend bool operator==(const AppliedObject&, const AppliedObject&) = default;
};

// What a step handed to the cluster (or to dry-run.sh): a manifest and the objects
// it holds, a Helm release, or an SQL script.
struct Applied {
  enum class Type { Manifest, Helm, Sql };
  Type type = Type::Manifest;
  std::string file;     // the rendered manifest or script
  std::string release;  // Helm
  std::string ns;       // Helm
  std::vector<AppliedObject> objects;
  friend bool operator==(const Applied&, const Applied&) = default;
};
std::string_view AppliedTypeText(Applied::Type t);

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
  std::vector<Applied> applied;   // in the order applied
};

// A question settled before the run changed anything, and who answered it.
struct Answer {
  std::string question;  // "reinstall harbor in harbor-system"
  std::string answer;    // "yes"
  std::string by;        // "terminal" or "--yes"
  friend bool operator==(const Answer&, const Answer&) = default;
};

// A key's value as the run used it, shown as the configuration listing shows it
// (a secret as ******), and where it came from: "flag", "environment", "file" or
// "default".
struct EffectiveValue {
  std::string value;
  std::string from;
  friend bool operator==(const EffectiveValue&, const EffectiveValue&) = default;
};

// Everything a record holds.
struct RunData {
  std::string id;        // "<UTC time>-<pid>", the record's file stem
  // The record's place among the records of its directory, 1 for the first; 0 in
  // records written before it was kept. Pruning trusts it, not the clock.
  long long sequence = 0;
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
  std::string transcript;   // the transcript's path, or empty when none was kept
  std::string resumedFrom;  // the id of the run this one resumed, or empty
  std::vector<Answer> answers;
  std::map<std::string, EffectiveValue> effective;  // key -> its value and source
  SteadyClock::duration total{};
};

// ---------------------------------------------------------------------------
// Pure pieces, used by the recorder and the store and tested on their own.

// "20240501T101502.123Z-4242": sorts in time order, carries no colon.
std::string RunId(WallClock::time_point t, long pid);
// "2024-05-01T10:15:02.123Z".
std::string IsoUtc(WallClock::time_point t);
// "0.4s", "12.0s", "2m05.3s", "1h02m05.3s".
std::string FormatDuration(SteadyClock::duration d);

// The record's name for digests keyed with the host's digest key (ValueDigests).
inline constexpr const char* kHmacScheme = "hmac-sha256";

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

// The record as JSON text, and back (only what resuming needs is checked; the
// steps' start times and what they applied are read when present, as records
// written before them lack them).
std::string RecordJson(const RunData& run);
std::pair<RunData, Error> ParseRecord(std::string_view json);

}  // namespace orvex::manager
