#include "core/taskrunner.h"

#include <map>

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

}  // namespace orvex::taskrunner
