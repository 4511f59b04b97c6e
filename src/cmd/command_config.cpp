// Configuration sources of a command: its key flags (over the environment), then
// the configuration file (below it).

#include "cmd/command_tree_impl.h"
#include "cmd/init_config.h"
#include "cmd/secret_forms.h"
#include "core/config_keys.h"
#include "host/output.h"
#include "host/secrets.h"
#include "host/strings.h"

namespace orvex::cmd {
namespace {

// A value that every child would inherit and that the kernel would refuse.
int checkValueSizes() {
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
    std::string holder;
    const std::string* value = taskrunner::LookupEnv(row.name, holder);
    if (value && value->size() > kMaxValueBytes) {
      output::Errorln(Sprintf("%s is %d bytes long; a setting may hold at most %d", row.name, value->size(),
                              kMaxValueBytes));
      return 1;
    }
  }
  return 0;
}

}  // namespace

void CommandTreeCore::bindFlagWithConfig(Command& c, const std::vector<const char*>& keys) {
  for (const char* key : keys) {
    taskrunner::NamedKey k(key);
    auto flag = std::make_unique<KeyFlag>();
    flag->key = key;
    flag->option = c.app->add_option("--" + k.ToLower(), flag->value, k.GetComment());
    c.keyFlags.push_back(std::move(flag));
  }
}

int CommandTreeCore::initConfig(Command& c, bool warnUnknownKeys) {
  if (int status = readConfig(c, warnUnknownKeys)) return status;
  // Before anything can print one: a child's error quoted in a hint line, a
  // cluster check's output, a log record.
  for (const std::string& form : SecretForms(ConfigSecretValues(cfg))) ostool::MaskSecret(form);
  return 0;
}

int CommandTreeCore::readConfig(Command& c, bool warnUnknownKeys) {
  // Outermost first: a flag given to the task's own command wins over install's.
  std::vector<CLI::App*> chain;
  for (CLI::App* a = c.app; a; a = a->get_parent()) chain.insert(chain.begin(), a);
  for (CLI::App* a : chain) {
    auto it = byApp.find(a);
    if (it == byApp.end()) continue;
    for (const auto& f : it->second->keyFlags) {
      if (f->option->count() == 0) continue;
      if (Error err = cfg.Set(f->key, f->value)) {
        output::Errorln("--", ostool::AsciiLower(f->key), ": ", err);
        return 1;
      }
      keySources[f->key] = "flag";
    }
  }
  // What the environment holds now, the flags aside, came from it; the file
  // fills only what is still unset.
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
    std::string holder;
    if (!keySources.count(row.name) && taskrunner::LookupEnv(row.name, holder)) keySources[row.name] = "environment";
  }
  auto [source, err] = ConfigFilePath(cfgFile);
  if (err) {
    output::Errorln(err);
    return 1;
  }
  FileSettings file;
  bool missing = false;
  if (Error readErr = ReadConfigFile(source.path, file, missing)) {
    if (missing && !source.named) return checkValueSizes();  // no default file: nothing to read
    const std::string text = Sprintf("config file %s not read: %s", source.path, readErr);
    if (source.named) {
      output::Errorln(text);
      return 1;
    }
    output::Warnln(text);
    brokenConfigFile = source.path;
    brokenConfigWhy = readErr.message();
    return checkValueSizes();
  }
  output::Infoln("Using config file:", source.path);
  configFileUsed = source.path;
  for (const std::string& w : file.warnings) output::Warnln(Sprintf("config file %s: %s", source.path, w));
  const std::vector<std::string> known = taskrunner::KnownKeyNames();
  for (const FileSetting& entry : file.entries) {
    const std::string name = ostool::AsciiUpper(entry.key);
    if (!IsSettableKey(name)) {
      std::string line = Sprintf("config file %s: unknown key %s", source.path, entry.key);
      if (auto near = ostool::Suggestions(name, known); !near.empty()) {
        line += Sprintf(" (did you mean %s?)", near.front());
      }
      if (warnUnknownKeys) output::Warnln(line);
      unknownFileKeys.push_back(entry.key);
    } else if (!entry.text) {
      output::Warnln(Sprintf("config file %s: %s is not a single value, left out", source.path, entry.key));
    }
  }
  if (Error setErr = ApplyFileSettings(file, cfg)) {
    output::Errorln(Sprintf("config file %s not applied: %s", source.path, setErr));
    return 1;
  }
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
    std::string holder;
    if (!keySources.count(row.name) && taskrunner::LookupEnv(row.name, holder)) keySources[row.name] = "file";
  }
  return checkValueSizes();
}

}  // namespace orvex::cmd
