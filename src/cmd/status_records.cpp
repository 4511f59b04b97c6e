/*
 * Turns run records into one status row per task and component. LoadRecords keeps the order in
 * which the directory is listed, and ComponentsFromRecords takes the first suitable step it meets,
 * so the list must be newest first. A record that cannot be read or parsed is set aside with its
 * reason and does not stop the rest.
 */
#include "cmd/status_records.h"

#include <algorithm>
#include <string_view>

#include "core/run_store.h"
#include "host/error.h"

namespace orvex::cmd {
namespace {

// Whatever follows this in a step's message is taken whole as a run id, so the wording must match
// the writer's exactly.
constexpr std::string_view kResumedPrefix = "installed by the run of ";

}  // namespace

std::vector<RecordEntry> LoadRecords(const std::string& dir, std::vector<std::string>& skipped) {
  std::vector<RecordEntry> out;
  if (Error err = manager::CheckRecordDirForReading(dir)) {
    skipped.push_back(err.message());
    return out;
  }
  auto [names, err] = manager::ListRecords(dir);
  if (err) {
    skipped.push_back(err.message());
    return out;
  }
  for (const std::string& name : names) {
    auto [text, rerr] = manager::ReadRecordFile(dir + "/" + name);
    if (rerr) {
      skipped.push_back(rerr.message());
      continue;
    }
    auto [run, perr] = manager::ParseRecord(text);
    if (perr) {
      skipped.push_back(Sprintf("run record %s: %s", name, perr));
      continue;
    }
    // Drops the five-character extension. The id comes from the file name because resumed steps
    // are looked up by it.
    run.id = name.substr(0, name.size() - 5);
    out.push_back({run.id, std::move(run)});
  }
  return out;
}

std::vector<ComponentStatus> ComponentsFromRecords(const std::vector<RecordEntry>& records,
                                                   const std::vector<std::pair<std::string, std::string>>& known) {
  // (parent, name): a task has no parent.
  using Key = std::pair<std::string, std::string>;
  std::vector<Key> order;
  // The pair ("k8s", "k8s") becomes ("", "k8s"), the way a task's own step is stored, with no
  // parent. Without this a known task and its recorded step would give two rows.
  auto keyOf = [](const std::string& task, const std::string& name) { return Key{task == name ? "" : task, name}; };
  for (const auto& [task, name] : known) {
    if (std::find(order.begin(), order.end(), keyOf(task, name)) == order.end()) order.push_back(keyOf(task, name));
  }
  for (const RecordEntry& r : records) {
    for (const manager::Step& s : r.run.steps) {
      if (std::find(order.begin(), order.end(), Key{s.parent, s.name}) == order.end()) order.push_back({s.parent, s.name});
    }
  }
  auto stepOf = [](const RecordEntry& r, const Key& k) -> const manager::Step* {
    for (const manager::Step& s : r.run.steps) {
      if (s.parent == k.first && s.name == k.second) return &s;
    }
    return nullptr;
  };
  std::vector<ComponentStatus> out;
  for (const Key& k : order) {
    ComponentStatus c;
    c.name = k.second;
    c.task = k.first.empty() ? k.second : k.first;
    c.outcome = kNotInstalled;
    // Live runs first: a later dry run planned, it changed nothing.
    for (bool dry : {false, true}) {
      for (const RecordEntry& r : records) {
        if (r.run.dryRun != dry) continue;
        const manager::Step* s = stepOf(r, k);
        // A step that was not reached or not finished settles nothing, so the search goes on to an
        // older run. If the newest run stopped before a component, the row shows what the previous
        // one did to it.
        if (!s || s->outcome == manager::Outcome::NotRun || s->outcome == manager::Outcome::Running) continue;
        c.outcome = std::string(manager::OutcomeText(s->outcome));
        // What an uninstall kept: "uninstalled (data kept: 2 claims)".
        if (s->outcome == manager::Outcome::Uninstalled && !s->message.empty()) c.outcome += " (" + s->message + ")";
        c.run = r.id;
        c.dryRun = dry;
        c.at = s->start ? manager::IsoUtc(*s->start) : std::string();
        c.applied = s->applied;
        // A resumed run skipped it: the run that installed it holds what it applied.
        if (s->message.rfind(kResumedPrefix, 0) == 0) {
          // When that earlier record is gone, the row still names its run but keeps the time and
          // applied objects of the step that skipped it.
          c.run = s->message.substr(kResumedPrefix.size());
          for (const RecordEntry& earlier : records) {
            if (earlier.id != c.run) continue;
            if (const manager::Step* e = stepOf(earlier, k)) {
              c.applied = e->applied;
              if (e->start) c.at = manager::IsoUtc(*e->start);
            }
          }
        }
        break;
      }
      // A live result was found, so dry runs are not considered.
      if (!c.run.empty()) break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace orvex::cmd
