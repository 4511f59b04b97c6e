#include "core/taskrunner.h"

#include <map>

#include "host/strings.h"

namespace orvex::taskrunner {

bool FlagDryRun = false;

namespace {
std::map<std::string, std::shared_ptr<TaskRunner>>& _tasks() {
  static std::map<std::string, std::shared_ptr<TaskRunner>> tasks;
  return tasks;
}
}  // namespace

void Register(const std::string& name, std::shared_ptr<TaskRunner> t) { _tasks()[name] = std::move(t); }

std::shared_ptr<TaskRunner> NewTask(const std::string& name) {
  auto it = _tasks().find(name);
  if (it != _tasks().end() && it->second) return it->second;
  return std::make_shared<EmptyRunner>();
}

bool IsRegistered(const std::string& name) {
  auto it = _tasks().find(name);
  return it != _tasks().end() && it->second;
}

std::vector<std::string> RegisteredNames() {
  std::vector<std::string> names;
  for (const auto& [name, runner] : _tasks()) names.push_back(name);
  return names;
}

std::string SuggestTask(const std::string& name) {
  const std::vector<std::string> names = RegisteredNames();
  std::string bare;
  for (char c : name) {
    if (c != ' ' && c != '\t') bare += c;
  }
  for (const std::string& n : names) {
    if (n == bare && n != name) return n;
  }
  const std::vector<std::string> near = ostool::Suggestions(name, names);
  return near.empty() ? std::string() : near.front();
}

}  // namespace orvex::taskrunner
