/*
 * Builds a plan by recording, in place of each change, a line that says what it would do. Begin
 * opens a task and later steps join the newest one; host changes go to a separate list. Apply runs
 * kubectl diff through the injected reader, splits the output with ReadKubectlDiff and compares it
 * with the manifest's own objects to find the unchanged ones. Chart asks helm for the release's
 * status, while SQL and cluster commands are noted without asking anything. Secret values and
 * command text are masked before they are stored.
 */
#include "deploy/plan_runner.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "deploy/manifest_objects.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "host/strings.h"

namespace orvex::common {
namespace {

using ostool::ShellQuote;

// Bounds one diff, so a step with three rendered files may take three times this.
constexpr std::chrono::seconds kDiffSeconds{30};
constexpr std::chrono::seconds kStatusSeconds{10};

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two lines, "a\n\n" gives "a" and an empty one.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string fileNameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Digits must follow both the 'v' and the level, so "v1" and "v2beta1" pass while "v1beta" and
// "v1x" do not.
bool isVersion(std::string_view t) {
  // v1, v2beta1, v1alpha3
  if (t.size() < 2 || t[0] != 'v' || !std::isdigit(static_cast<unsigned char>(t[1]))) return false;
  std::size_t i = 1;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  if (i == t.size()) return true;
  std::string_view rest = t.substr(i);
  for (std::string_view level : {"alpha", "beta"}) {
    if (rest.substr(0, level.size()) == level) {
      rest.remove_prefix(level.size());
      return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    }
  }
  return false;
}

// "<group.>version.Kind.namespace.name": the group and the name may hold dots, the
// version, kind and namespace cannot.
void readObjectName(std::string_view file, DiffObject& o) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = file.find('.', start)) != std::string_view::npos; start = dot + 1) {
    parts.emplace_back(file.substr(start, dot - start));
  }
  parts.emplace_back(file.substr(start));
  // The first version followed by a capitalised part marks the split; the capital keeps a group
  // part that looks like a version from matching. "apps.v1.Deployment.web.api.v2" matches at i =
  // 1, giving kind Deployment, ns "web" and the name rejoined as "api.v2". "v1.Namespace..web" has
  // an empty third part, hence an empty ns.
  for (std::size_t i = 0; i + 3 < parts.size(); ++i) {
    if (!isVersion(parts[i]) || parts[i + 1].empty() || !std::isupper(static_cast<unsigned char>(parts[i + 1][0]))) {
      continue;
    }
    o.kind = parts[i + 1];
    o.ns = parts[i + 2];
    for (std::size_t j = i + 3; j < parts.size(); ++j) o.name += (j > i + 3 ? "." : "") + parts[j];
    return;
  }
  // A name of another shape is kept whole, with kind and ns empty, so its diff still has a label.
  o.name = std::string(file);
}

std::size_t indentOf(std::string_view body) {
  std::size_t n = 0;
  while (n < body.size() && body[n] == ' ') ++n;
  return n;
}

// A Secret's values, in its data and stringData, shown as asterisks.
std::string maskSecretValues(const std::string& diff) {
  std::string out;
  bool inBlock = false;
  std::size_t blockIndent = 0;  // the data key's, while inside its block
  for (std::string_view line : splitLines(diff)) {
    std::string text(line);
    const bool body = !line.empty() && (line[0] == '+' || line[0] == '-' || line[0] == ' ') &&
                      line.substr(0, 3) != "+++" && line.substr(0, 3) != "---";
    if (body) {
      // The diff marker is cut off first, so added, removed and context lines measure their indent
      // alike.
      std::string_view content = line.substr(1);
      const std::size_t indent = indentOf(content);
      std::string_view key = content.substr(indent);
      // Leaving the block comes before the key test below, so the line that ends "data:" can
      // itself open "stringData:" at the same indent.
      if (inBlock && indent <= blockIndent) inBlock = false;
      if (inBlock) {
        // With "data:" at indent 0, "+  password: abc" has indent 2 and becomes "+  password:
        // ******". A line without a colon, such as a further line of a long value, is masked whole
        // after its indent.
        if (const std::size_t colon = key.find(':'); colon != std::string_view::npos) {
          text = std::string(line.substr(0, 1 + indent)) + std::string(key.substr(0, colon)) + ": ******";
        } else {
          text = std::string(line.substr(0, 1 + indent)) + "******";
        }
      } else if (key == "data:" || key == "stringData:") {
        inBlock = true;
        blockIndent = indent;
      }
    }
    out += text + "\n";
  }
  return out;
}

bool sameObject(const manager::AppliedObject& m, const DiffObject& d) {
  return m.kind == d.kind && m.name == d.name && (m.ns.empty() || m.ns == d.ns);
}

}  // namespace

std::vector<DiffObject> ReadKubectlDiff(std::string_view out) {
  std::vector<DiffObject> objects;
  for (std::string_view line : splitLines(out)) {
    if (line.substr(0, 5) == "diff ") {
      DiffObject o;
      // The last word of the line is the merged path, whose file name carries the object:
      // ".../v1.Service.web.api" gives Service, "web", "api".
      readObjectName(fileNameOf(line.substr(line.rfind(' ') + 1)), o);
      objects.push_back(std::move(o));
    }
    // Output before the first "diff " line belongs to no object and is dropped.
    if (objects.empty()) continue;
    DiffObject& o = objects.back();
    o.diff += std::string(line) + "\n";
    // The two file header lines stay in the diff text but must not count as changed lines.
    if (line.substr(0, 3) == "---" || line.substr(0, 3) == "+++") continue;
    // An old range of "-0,0" means the live side is empty, so the cluster has no such object.
    if (line.substr(0, 9) == "@@ -0,0 +") o.created = true;
    if (!line.empty() && (line[0] == '+' || line[0] == '-')) ++o.lines;
  }
  // Masking waits for the complete diff, because whether a line is a value depends on the lines
  // before it.
  for (DiffObject& o : objects) {
    if (o.kind == "Secret") o.diff = maskSecretValues(o.diff);
  }
  return objects;
}

std::string FirstWords(const ostool::StringResult& r) {
  std::string words = r.errOut.empty() ? r.out : r.errOut;
  while (!words.empty() && std::isspace(static_cast<unsigned char>(words.back()))) words.pop_back();
  // Trailing space is gone by now, so output of blanks alone also falls back to the error or exit
  // status.
  if (words.empty()) words = r.err ? r.err.message() : fmt::format("exit status {}", r.code);
  // Masking goes before escaping, so that it sees the text as the command wrote it.
  return ostool::EscapeControl(ostool::Masked(words.substr(0, words.find('\n'))));
}

// Returns a piece of shell text, already quoted, to be placed in a command line as it stands. An
// empty `kubeconfig` adds no flag and leaves kubectl to its own lookup.
std::string PackageKubectl(const std::string& kubeconfig) {
  std::string kubectl = ShellQuote(pathtool::BinPath() + "/kubectl");
  if (!kubeconfig.empty()) kubectl += " --kubeconfig=" + ShellQuote(kubeconfig);
  return kubectl;
}

std::string HelmStatusCommand(const std::string& release, const std::string& ns) {
  const std::string own = pathtool::BinPath() + "/helm";
  const std::string helm = ::access(own.c_str(), X_OK) == 0 ? own : std::string("/usr/local/bin/helm");
  return fmt::format("{} status {} --namespace {} -o json", ShellQuote(helm), ShellQuote(release), ShellQuote(ns));
}

bool ReleaseInstalled(const ostool::StringResult& r, const std::string& release) {
  if (r.code != 0 || r.err) return false;
  // Parsing without exceptions turns bad JSON into a discarded value, which is_object() rejects.
  const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  return doc.is_object() && doc.contains("info") && doc.value("name", std::string()) == release;
}

PlanRunner::PlanRunner(PlanReader read, std::string kubectl) : read_(std::move(read)), kubectl_(std::move(kubectl)) {}

void PlanRunner::Begin(const std::string& task) { tasks_.push_back({task, {}}); }

// Gives steps that arrive before any Begin an unnamed task to land in. The reference holds only
// until tasks_ next grows.
TaskPlan& PlanRunner::current() {
  if (tasks_.empty()) tasks_.push_back({"", {}});
  return tasks_.back();
}

// Stops at the first file whose diff fails; steps recorded for earlier files stay in the plan.
Error PlanRunner::Apply(const ostool::Context& ctx, const taskrunner::ApplyStep& step) {
  for (std::size_t i = 0; i < step.rendered.size(); ++i) {
    if (Error err = ctx.Err()) return err;
    const std::string& file = step.rendered[i];
    std::vector<manager::AppliedObject> objects = ManifestFileObjects(file);
    // The diff tool kubectl runs must be its own, whose output is read here.
    const ostool::StringResult r =
        read_(fmt::format("env -u KUBECTL_EXTERNAL_DIFF {} diff -f {}", kubectl_, ShellQuote(file)), kDiffSeconds);
    // kubectl diff exits 0 for no difference, 1 for differences and higher for a failure. An error
    // set beside code 1 is therefore tolerated, but one beside code 0 is not.
    if ((r.code != 0 && r.code != 1) || (r.err && r.code != 1)) {
      Error err = Errorf("kubectl diff -f %s: %s", file, FirstWords(r));
      const std::string from = i < step.from.size() ? step.from[i] : std::string();
      return std::move(err.Hint(fmt::format("file: {} (rendered from {})", file, from)));
    }
    std::vector<PlanStep>& steps = current().steps;
    const std::vector<DiffObject> changed = r.code == 1 ? ReadKubectlDiff(r.out) : std::vector<DiffObject>{};
    for (const DiffObject& d : changed) {
      steps.push_back({PlanStep::Kind::Object, d.created ? "create" : "change", d.kind, d.ns, d.name, d.lines,
                       ostool::Masked(d.diff)});
      // Whatever the diff names is struck from the manifest's list, so what remains is unchanged.
      // With a Deployment and a Service in the file and only the Deployment in the diff, the plan
      // gets "change" for the first, then "unchanged" for the second.
      std::erase_if(objects, [&](const manager::AppliedObject& m) { return sameObject(m, d); });
    }
    for (const manager::AppliedObject& m : objects) {
      steps.push_back({PlanStep::Kind::Object, "unchanged", m.kind, m.ns, m.name});
    }
  }
  return {};
}

Error PlanRunner::LoadSql(const ostool::Context& ctx, const taskrunner::SqlStep& step) {
  if (Error err = ctx.Err()) return err;
  // Names the template the script came from, not its rendered file.
  current().steps.push_back({PlanStep::Kind::Sql, "load", "", "", fileNameOf(step.from)});
  return {};
}

Error PlanRunner::Chart(const ostool::Context& ctx, const taskrunner::ChartStep& step) {
  if (Error err = ctx.Err()) return err;
  const ostool::StringResult r = read_(HelmStatusCommand(step.release, step.ns), kStatusSeconds);
  // The helm answer only picks the word: a failed status command reads as "install" and does not
  // fail the step.
  current().steps.push_back(
      {PlanStep::Kind::Release, ReleaseInstalled(r, step.release) ? "reinstall" : "install", "Release", step.ns,
       step.release});
  return {};
}

Error PlanRunner::ChangeCluster(const ostool::Context& ctx, const ostool::Command& cmd, taskrunner::Echo) {
  if (Error err = ctx.Err()) return err;
  current().steps.push_back({PlanStep::Kind::Command, "run", "", "", ostool::Masked(cmd.echo)});
  return {};
}

ostool::ExecResult PlanRunner::RunChange(const ostool::Context& ctx, const ostool::Command& cmd,
                                         taskrunner::Echo echo) {
  if (Error err = ChangeCluster(ctx, cmd, echo)) return {-1, std::move(err)};
  // Reports exit code 0 though nothing ran, so a caller that checks the result carries on with its
  // next step.
  return {0, {}};
}

int PlanRunner::ChangeHost(const ostool::Context&, const taskrunner::HostStep& step) {
  // Steps repeat across tasks, so a linear search keeps the first mention of each text and its
  // order; an empty `what` leaves no line.
  if (!step.what.empty() && std::find(host_.begin(), host_.end(), step.what) == host_.end()) {
    host_.push_back(step.what);
  }
  return 0;
}

void PlanRunner::Describe(const std::string& task, std::string what) {
  // The note gets a task entry of its own, which becomes the newest: a step recorded before the
  // next Begin would join it.
  tasks_.push_back({task, {{PlanStep::Kind::Note, "note", "", "", std::move(what)}}});
}

}  // namespace orvex::common
