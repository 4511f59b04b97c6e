// The configuration-file reader on a file holding the input. Beyond no crash and no
// leak: a file that reads well replaces whatever entries the record held before,
// names the file it came from, and gives exactly the file's top-level entries, keys
// as written, a scalar's value as is, and only scalars and empty values as text.

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/init_config.h"
#include "fuzz_util.h"

namespace {

fuzz::TempDir* dir;

// The entry the reader should make of one top-level pair of the file.
orvex::cmd::FileSetting expected(const YAML::detail::iterator_value& kv) {
  orvex::cmd::FileSetting entry{kv.first.Scalar(), "", kv.second.IsScalar() || kv.second.IsNull()};
  if (kv.second.IsScalar()) entry.value = kv.second.Scalar();
  return entry;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = new fuzz::TempDir("config");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string file = dir->path(".orvex.yaml");
  fuzz::WriteFile(file, text);

  orvex::cmd::FileSettings got;
  got.path = "/stale/.orvex.yaml";
  got.entries.push_back({"stale key", "stale", true});
  bool missing = false;
  if (orvex::cmd::ReadConfigFile(file, got, missing)) return 0;
  if (missing) fuzz::Fail("a file just written reads as missing");
  if (got.path != file) fuzz::Fail("settings name " + fuzz::Printable(got.path) + ", not the file read");

  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    fuzz::Fail("a file that is not YAML gave settings: " + fuzz::Printable(text));
  }
  if (root.IsNull()) {
    if (!got.entries.empty()) fuzz::Fail("an empty file gave settings: " + fuzz::Printable(text));
    return 0;
  }
  if (!root.IsMap()) fuzz::Fail("a file that is not a mapping gave settings: " + fuzz::Printable(text));

  size_t i = 0;
  for (const auto& kv : root) {
    if (i == got.entries.size()) fuzz::Fail("an entry of the file is missing: " + fuzz::Printable(text));
    const orvex::cmd::FileSetting want = expected(kv);
    const orvex::cmd::FileSetting& have = got.entries[i++];
    if (have.key != want.key || have.value != want.value || have.text != want.text) {
      fuzz::Fail("entry " + fuzz::Printable(have.key) + "=" + fuzz::Printable(have.value) +
                 " is not the file's " + fuzz::Printable(want.key) + "=" + fuzz::Printable(want.value) + ": " +
                 fuzz::Printable(text));
    }
  }
  if (i != got.entries.size()) fuzz::Fail("settings beyond the file's entries (an earlier file's?): " + fuzz::Printable(text));
  return 0;
}
