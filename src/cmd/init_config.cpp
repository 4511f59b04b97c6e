#include "cmd/init_config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/config_keys.h"
#include "host/filetool.h"
#include "host/strings.h"

namespace orvex::cmd {
namespace {

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

Error tooBig(size_t size) {
  if (size <= kMaxConfigFileBytes) return {};
  return Errorf("%d bytes, more than the %d (1 MiB) a configuration file may hold", size, kMaxConfigFileBytes);
}

// The line where the second YAML document of `text` begins (0 when unknown), or
// nullopt when there is none.
std::optional<int> furtherDocument(const std::string& text) {
  // Found by its "---" line, in one pass: loading every document of a hostile
  // file took minutes and gigabytes; only the next one is read, for its line.
  bool content = false;
  int lineNo = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? nl : nl - pos);
    ++lineNo;
    const bool marker =
        line.substr(0, 3) == "---" && (line.size() == 3 || line[3] == ' ' || line[3] == '\t' || line[3] == '\r');
    if (marker && content) {
      try {
        const YAML::Node doc = YAML::Load(text.substr(pos));
        const YAML::Mark mark = doc.Mark();
        return mark.is_null() || !doc.IsDefined() || doc.IsNull() ? 0 : lineNo + mark.line;
      } catch (const YAML::Exception&) {
        return 0;  // where the fault lies in it is not known
      }
    }
    const size_t first = line.find_first_not_of(" \t\r");
    if (!marker && first != std::string_view::npos && line[first] != '#' && line[first] != '%') content = true;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

// The whole file, refused unless it is a regular file; a FIFO never blocks the open.
Error readRegular(const std::string& path, std::string& text, bool& missing) {
  filetool::FileText file = filetool::ReadRegular(path, kMaxConfigFileBytes);
  missing = file.missing();
  if (file.errnum != 0) return Error(ostool::AsciiLower(filetool::ErrnoText(file.errnum)));
  if (file.notRegular) return Error(S_ISDIR(file.st.st_mode) ? "is a directory" : "not a regular file");
  if (file.tooLarge) return tooBig(static_cast<size_t>(file.size));
  text = std::move(file.text);
  return {};
}

}  // namespace

bool IsSettableKey(const std::string& name) { return taskrunner::IsKnownKey(name); }

std::pair<ConfigSource, Error> ConfigFilePath(const std::string& cfgFile) {
  if (!cfgFile.empty()) return {{cfgFile, true}, {}};
  const std::string home = homeDir();
  if (home.empty()) return {{}, Error("$HOME is not defined")};
  for (const char* ext : {"yaml", "yml", "json"}) {
    std::string candidate = home + "/.orvex." + ext;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) == 0) return {{candidate, false}, {}};
  }
  return {{home + "/.orvex.yaml", false}, {}};
}

Error ReadConfigFile(const std::string& path, FileSettings& out, bool& missing) {
  out.path = path;
  out.entries.clear();
  out.warnings.clear();
  std::string text;
  if (Error err = readRegular(path, text, missing)) return err;
  if (text.find('\0') != std::string::npos) return Error("not a text file");
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The parser's own words name the fault, never the value at it.
    if (e.mark.is_null()) return Error(e.msg);
    return Errorf("line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg);
  }
  if (std::optional<int> line = furtherDocument(text)) {
    out.warnings.push_back(*line > 0 ? Sprintf("the YAML documents from line %d on are left out", *line)
                                     : std::string("the YAML documents after the first are left out"));
  }
  if (root.IsNull()) return {};  // an empty file holds no settings
  if (!root.IsMap()) return Error("not a mapping of keys to values");
  std::unordered_set<std::string> seen;
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) return Errorf("line %d: a key that is not a name", kv.first.Mark().line + 1);
    FileSetting entry{kv.first.Scalar(), "", kv.second.IsScalar() || kv.second.IsNull()};
    if (kv.second.IsScalar()) entry.value = kv.second.Scalar();
    // Applied in order, so the later one wins.
    if (!seen.insert(ostool::AsciiUpper(entry.key)).second) {
      out.warnings.push_back(Sprintf("key %s given twice, line %d wins", entry.key, kv.first.Mark().line + 1));
    }
    out.entries.push_back(std::move(entry));
  }
  return {};
}

Error ApplyFileSettings(const FileSettings& file, taskrunner::Config& cfg) {
  // A key given twice takes its last value: an earlier one set here would read
  // as the environment's and win.
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < file.entries.size(); ++i) last[ostool::AsciiUpper(file.entries[i].key)] = i;
  for (size_t i = 0; i < file.entries.size(); ++i) {
    const FileSetting& entry = file.entries[i];
    const std::string name = ostool::AsciiUpper(entry.key);
    if (last[name] != i || !entry.text || !IsSettableKey(name)) continue;
    std::string holder;
    if (taskrunner::LookupEnv(name, holder)) continue;  // the environment wins
    if (Error err = cfg.Set(name, entry.value)) return Errorf("%s: %s", name, err);
  }
  return {};
}

}  // namespace orvex::cmd
