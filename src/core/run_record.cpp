/*
 * Turns the data of one run into text and back: the masked command line, the console summary, and
 * the JSON record that a later process reads. RecordJson and ParseRecord are a pair: outcomes go
 * out through OutcomeText and are recognised by comparing with it, applied entries use
 * AppliedTypeText in the same way, and start times pass through IsoUtc and parseIsoUtc. A changed
 * word or field name therefore affects records already on disk. The functions keep no state
 * between calls.
 */
#include "core/run_record.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/config_keys.h"
#include "host/quoting.h"
#include "host/strings.h"

namespace orvex::manager {
namespace {

using nlohmann::json;

constexpr std::string_view kMask = "******";

// Gives the flag's name without its dashes, or an empty string when the argument is not a secret
// key's flag. The key's name is lower-cased for the comparison; the argument is taken as typed.
std::string secretFlag(std::string_view arg) {
  // "--name" or "--name=value": the name when it is a secret key's flag.
  if (arg.size() < 3 || arg.substr(0, 2) != "--") return {};
  // The leading dashes put any '=' at index 2 or later, so the subtraction cannot wrap. In
  // "--token=abc" the '=' is at 7, and the 5 characters from index 2 are "token".
  std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                 : arg.find('=') - 2);
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
    if (row.secret && ostool::AsciiLower(row.name) == name) return std::string(name);
  }
  return {};
}

// Compares with OutcomeText, so writer and reader cannot drift apart. ok tells an unknown text
// from a real "not run", as both return NotRun. A new Outcome belongs in this list too, or
// ParseRecord refuses records that hold it.
Outcome outcomeFromText(std::string_view t, bool& ok) {
  ok = true;
  for (Outcome o : {Outcome::NotRun, Outcome::Installed, Outcome::Planned, Outcome::Skipped, Outcome::Failed,
                    Outcome::FailedNotFatal, Outcome::Running, Outcome::Uninstalled}) {
    if (OutcomeText(o) == t) return o;
  }
  ok = false;
  return Outcome::NotRun;
}

// "2024-05-01T10:15:02.123Z" as IsoUtc writes it; nothing for any other text.
std::optional<WallClock::time_point> parseIsoUtc(std::string_view t) {
  // The length is tested first because it makes the fixed positions valid to read, here and in
  // num.
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t[19] != '.' || t[23] != 'Z') {
    return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s, ms;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s) ||
      !num(20, 3, ms)) {
    return std::nullopt;
  }
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so May 2024 is 124 and 4.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm takes the fields as UTC; mktime would shift them by the host's time zone.
  const std::time_t secs = ::timegm(&tm);
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(secs) +
                                                                              std::chrono::milliseconds(ms)));
}

// Writes just the fields that the type uses. parseApplied reads the same names back, so the two
// change together.
nlohmann::ordered_json appliedJson(const Applied& a) {
  using ojson = nlohmann::ordered_json;
  ojson j = {{"type", std::string(AppliedTypeText(a.type))}};
  if (a.type == Applied::Type::Helm) {
    j["release"] = a.release;
    j["namespace"] = a.ns;
    return j;
  }
  j["file"] = a.file;
  if (a.type == Applied::Type::Manifest) {
    ojson objects = ojson::array();
    for (const AppliedObject& o : a.objects) {
      // An empty namespace is written as null, which parseApplied turns back into the empty
      // string.
      objects.push_back({{"apiVersion", o.apiVersion},
                         {"kind", o.kind},
                         {"namespace", o.ns.empty() ? ojson(nullptr) : ojson(o.ns)},
                         {"name", o.name}});
    }
    j["objects"] = objects;
  }
  return j;
}

// An entry this version does not know is left out: a newer record still loads.
std::optional<Applied> parseApplied(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Applied a;
  const std::string type = text(j, "type");
  if (type == AppliedTypeText(Applied::Type::Helm)) {
    a.type = Applied::Type::Helm;
    a.release = text(j, "release");
    a.ns = text(j, "namespace");
  } else if (type == AppliedTypeText(Applied::Type::Sql)) {
    a.type = Applied::Type::Sql;
    a.file = text(j, "file");
  } else if (type == AppliedTypeText(Applied::Type::Manifest)) {
    a.file = text(j, "file");
    if (auto objects = j.find("objects"); objects != j.end() && objects->is_array()) {
      for (const json& o : *objects) {
        if (!o.is_object()) continue;
        a.objects.push_back({text(o, "apiVersion"), text(o, "kind"), text(o, "namespace"), text(o, "name")});
      }
    }
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace

// These words are stored in records: changing one makes parseApplied drop the entries written with
// the old word.
std::string_view AppliedTypeText(Applied::Type t) {
  switch (t) {
    case Applied::Type::Manifest: return "manifest";
    case Applied::Type::Helm: return "helm";
    case Applied::Type::Sql: return "sql";
  }
  return "manifest";
}

// Serves both the summary and the record. ParseRecord refuses a word it cannot match, so a changed
// word shuts out older records.
std::string_view OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::NotRun: return "not run";
    case Outcome::Running: return "running";
    case Outcome::Installed: return "installed";
    case Outcome::Planned: return "planned";
    case Outcome::Skipped: return "skipped";
    case Outcome::Failed: return "failed";
    case Outcome::FailedNotFatal: return "failed (not fatal)";
    case Outcome::Uninstalled: return "uninstalled";
  }
  return "not run";
}

// The UTC time in `format` (strftime), then its milliseconds and "Z".
std::string utcMillis(WallClock::time_point t, const char* format) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The milliseconds are split in two: 1500 after the epoch is second 1 for strftime and 500 for
  // the fraction, which strftime cannot print.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return fmt::format("{}.{:03d}Z", buf, static_cast<int>(ms % 1000));
}

// The pid keeps apart two processes that start within the same millisecond.
std::string RunId(WallClock::time_point t, long pid) { return fmt::format("{}-{}", utcMillis(t, "%Y%m%dT%H%M%S"), pid); }

std::string IsoUtc(WallClock::time_point t) { return utcMillis(t, "%Y-%m-%dT%H:%M:%S"); }

// Cuts to tenths and does not round: 59.99 s is 599 tenths and prints as 59.9s, never as 60.0s.
std::string FormatDuration(SteadyClock::duration d) {
  const long long tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  const long long secs = tenths / 10;
  const int frac = static_cast<int>(tenths % 10);
  if (secs < 60) return fmt::format("{}.{}s", secs, frac);
  if (secs < 3600) return fmt::format("{}m{:02d}.{}s", secs / 60, static_cast<int>(secs % 60), frac);
  // For 3725.3 s the parts are 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, giving 1h02m05.3s.
  return fmt::format("{}h{:02d}m{:02d}.{}s", secs / 3600, static_cast<int>(secs / 60 % 60),
                     static_cast<int>(secs % 60), frac);
}

// Walks the arguments once and carries the mask over from a bare secret flag to its value: if
// token is a secret key, "--token", "abc", "x" become --token ****** x.
std::string MaskedCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  bool maskNext = false;
  for (const std::string& arg : argv) {
    std::string shown;
    // Tested before anything else, so the argument after a bare secret flag is masked even when it
    // looks like a flag itself.
    if (maskNext) {
      shown = std::string(kMask);
      maskNext = false;
    } else if (std::string flag = secretFlag(arg); !flag.empty()) {
      if (arg.find('=') == std::string::npos) {
        shown = arg;
        maskNext = true;
      } else {
        shown = "--" + flag + "=" + std::string(kMask);
      }
    } else {
      shown = ostool::ShellQuote(arg);
      // An empty argument needs visible quotes, or it would vanish from the joined line.
      if (arg.empty()) shown = "''";
    }
    if (!out.empty()) out += ' ';
    out += shown;
  }
  return out;
}

// Goes over the steps twice, first for the column widths and then to format the lines. It expects
// display order and set depths, as RunRecorder::Finish returns them.
std::vector<SummaryLine> Summary(const RunData& run) {
  std::vector<SummaryLine> lines;
  lines.push_back({false, "Run summary:"});
  std::size_t nameWidth = 0, outcomeWidth = 0;
  for (const Step& s : run.steps) {
    // The indent of two blanks per level counts as part of the name: a 5-letter component at depth
    // 1 takes 7 columns.
    nameWidth = std::max(nameWidth, 2 * static_cast<std::size_t>(s.depth) + s.name.size());
    outcomeWidth = std::max(outcomeWidth, OutcomeText(s.outcome).size());
  }
  std::map<Outcome, int> counts;
  std::vector<std::string> nonFatal;
  for (const Step& s : run.steps) {
    std::string name = std::string(2 * static_cast<std::size_t>(s.depth), ' ') + s.name;
    // A step taken over from an earlier run has a start time but did no work in this one, so it
    // shows a dash like a step that never started.
    const bool timed = s.start && s.installedBy.empty();
    std::string text = fmt::format("  {:<{}}  {:<{}}  {:>8}", name, nameWidth, OutcomeText(s.outcome),
                                   outcomeWidth, timed ? FormatDuration(s.duration) : "-");
    if (!s.installedBy.empty()) text += "  (by the run of " + s.installedBy + ")";
    lines.push_back({false, text});
    ++counts[s.outcome];
    if (s.outcome == Outcome::FailedNotFatal) nonFatal.push_back(s.name);
  }
  std::string totals = fmt::format("{} step{}", run.steps.size(), run.steps.size() == 1 ? "" : "s");
  std::string sep = ": ";
  // Running is not listed because Finish has turned it into failed by then. Outcomes without steps
  // are left out, so two installed steps and a failed one give "3 steps: 2 installed, 1 failed".
  for (Outcome o : {Outcome::Installed, Outcome::Uninstalled, Outcome::Planned, Outcome::Skipped, Outcome::Failed,
                    Outcome::FailedNotFatal, Outcome::NotRun}) {
    if (counts[o] == 0) continue;
    totals += fmt::format("{}{} {}", sep, counts[o], OutcomeText(o));
    sep = ", ";
  }
  totals += "; whole run " + FormatDuration(run.total);
  lines.push_back({false, totals});
  if (run.exitStatus == 0 && !nonFatal.empty()) {
    std::string names;
    for (const std::string& n : nonFatal) names += (names.empty() ? "" : ", ") + n;
    lines.push_back({true, Sprintf("installed with %d non-fatal failures: %s", static_cast<int>(nonFatal.size()),
                                   names)});
  }
  if (!run.transcript.empty()) lines.push_back({false, "transcript: " + run.transcript});
  return lines;
}

// Uses ordered JSON objects, which keep insertion order where the plain type sorts by key. Step
// fields that serve only the running process, such as up, depth and ran, are not written.
std::string RecordJson(const RunData& run) {
  // Fields in the order a reader meets them: what ran, how, then how it went.
  using ojson = nlohmann::ordered_json;
  ojson steps = ojson::array();
  for (const Step& s : run.steps) {
    ojson applied = ojson::array();
    for (const Applied& a : s.applied) applied.push_back(appliedJson(a));
    // Values that are not set become null, which ParseRecord's str passes over, leaving the
    // default.
    steps.push_back({
        {"name", s.name},
        {"parent", s.parent.empty() ? ojson(nullptr) : ojson(s.parent)},
        {"outcome", std::string(OutcomeText(s.outcome))},
        {"message", s.message},
        {"start", s.start ? ojson(IsoUtc(*s.start)) : ojson(nullptr)},
        {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(s.duration).count()},
        {"applied", applied},
    });
  }
  ojson digests = ojson::object();
  for (const auto& [k, v] : run.config) digests[k] = v;
  // The scheme is written only when there is one: ParseRecord takes a missing scheme as the older
  // digests and refuses an empty or unknown one.
  ojson j = {
      {"version", ORVEX_VERSION},
      {"command", run.command},
      {"identity", run.identity},
      {"dry_run", run.dryRun},
      {"skip_check", run.skipCheck},
      {"tasks", run.tasks},
      {"config", run.digestScheme.empty()
                     ? ojson{{"salt", run.salt}, {"digests", digests}}
                     : ojson{{"salt", run.salt}, {"scheme", run.digestScheme}, {"digests", digests}}},
      {"steps", steps},
      {"exit_status", run.exitStatus},
      {"scratch", run.scratch},
      {"transcript", run.transcript.empty() ? ojson(nullptr) : ojson(run.transcript)},
      {"resumed_from", run.resumedFrom.empty() ? ojson(nullptr) : ojson(run.resumedFrom)},
      {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(run.total).count()},
  };
  if (run.sequence > 0) j["sequence"] = run.sequence;
  if (!run.effective.empty()) {
    ojson effective = ojson::object();
    for (const auto& [k, v] : run.effective) effective[k] = {{"value", v.value}, {"from", v.from}};
    j["effective_config"] = std::move(effective);
  }
  for (const Answer& a : run.answers) {
    // The first push_back turns the missing field into an array, so a run without answers has no
    // such field.
    j["answers"].push_back({{"question", a.question}, {"answer", a.answer}, {"by", a.by}});
  }
  // Replacement of invalid UTF-8 keeps a stray byte in an error text from losing the record.
  return j.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
}

// Demands identity, exit status, salt, digests and steps with a known outcome; other fields are
// taken when present in the right type. On an error the RunData holds what was read so far, so
// check the Error first. The id is not set here: PrepareResume takes it from the file name.
std::pair<RunData, Error> ParseRecord(std::string_view text) {
  RunData run;
  // The last argument turns exceptions off, so broken text gives a discarded value instead.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {run, Error("not a JSON object")};
  auto str = [&](const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str(j, "identity", run.identity)) return {run, Error("no identity")};
  str(j, "command", run.command);
  str(j, "scratch", run.scratch);
  str(j, "transcript", run.transcript);
  if (auto it = j.find("dry_run"); it != j.end() && it->is_boolean()) run.dryRun = it->get<bool>();
  if (auto it = j.find("skip_check"); it != j.end() && it->is_boolean()) run.skipCheck = it->get<bool>();
  if (auto it = j.find("sequence"); it != j.end() && it->is_number_integer()) run.sequence = it->get<long long>();
  if (auto it = j.find("resumed_from"); it != j.end() && it->is_string()) run.resumedFrom = it->get<std::string>();
  if (auto it = j.find("effective_config"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      EffectiveValue value;
      if (v.is_object() && str(v, "value", value.value) && str(v, "from", value.from)) run.effective[k] = value;
    }
  }
  if (auto it = j.find("answers"); it != j.end() && it->is_array()) {
    for (const json& a : *it) {
      Answer answer;
      if (a.is_object() && str(a, "question", answer.question) && str(a, "answer", answer.answer) &&
          str(a, "by", answer.by)) {
        run.answers.push_back(std::move(answer));
      }
    }
  }
  // Required, because RunData starts with 0 and a missing status would pass for a run that
  // succeeded.
  auto status = j.find("exit_status");
  if (status == j.end() || !status->is_number_integer()) return {run, Error("no exit_status")};
  run.exitStatus = status->get<int>();
  auto cfg = j.find("config");
  if (cfg == j.end() || !cfg->is_object() || !str(*cfg, "salt", run.salt)) return {run, Error("no config salt")};
  if (cfg->contains("scheme")) {
    if (!str(*cfg, "scheme", run.digestScheme) || run.digestScheme != kHmacScheme) {
      return {run, Error("unknown config digest scheme")};
    }
  }
  auto digests = cfg->find("digests");
  if (digests == cfg->end() || !digests->is_object()) return {run, Error("no config digests")};
  for (const auto& [k, v] : digests->items()) {
    // An error and not a skipped key, since a resume judges by these digests whether the
    // configuration changed.
    if (!v.is_string()) return {run, Errorf("config digest of %s is not text", k)};
    run.config[k] = v.get<std::string>();
  }
  auto steps = j.find("steps");
  if (steps == j.end() || !steps->is_array()) return {run, Error("no steps")};
  for (const json& s : *steps) {
    Step step;
    std::string outcome;
    if (!s.is_object() || !str(s, "name", step.name) || !str(s, "outcome", outcome)) {
      return {run, Error("a step without name or outcome")};
    }
    if (auto p = s.find("parent"); p != s.end() && p->is_string()) step.parent = p->get<std::string>();
    str(s, "message", step.message);
    bool ok = false;
    step.outcome = outcomeFromText(outcome, ok);
    // Stricter than for applied entries: a resume decides by the outcome which steps to leave out.
    if (!ok) return {run, Errorf("unknown outcome \"%s\"", outcome)};
    std::string start;
    if (str(s, "start", start)) step.start = parseIsoUtc(start);
    if (auto d = s.find("duration_ms"); d != s.end() && d->is_number_integer()) {
      step.duration = std::chrono::milliseconds(d->get<long long>());
    }
    if (auto applied = s.find("applied"); applied != s.end() && applied->is_array()) {
      for (const json& a : *applied) {
        if (std::optional<Applied> one = parseApplied(a)) step.applied.push_back(std::move(*one));
      }
    }
    run.steps.push_back(std::move(step));
  }
  return {run, {}};
}

}  // namespace orvex::manager
