// The image-list loader on a file holding the input, with the cache reset before
// each run. Beyond no crash and no leak: text that is not YAML leaves the list
// empty, and the decoded entries are the first entries of the file's "images"
// sequence, in order, each with the key and image the file gives it.

#include <unistd.h>
#include <fcntl.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "deploy/image.h"
#include "fuzz_util.h"

namespace {

fuzz::TempDir* dir;

// What the file holds for `name` when it is a plain scalar, else nothing to compare.
std::optional<std::string> scalarField(const YAML::Node& entry, const char* name) {
  if (!entry.IsMap()) return std::nullopt;
  const YAML::Node v = entry[name];
  if (v && v.IsScalar()) return v.Scalar();
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = new fuzz::TempDir("images");
  // The loader's warning lines go to standard output; libFuzzer reports on stderr.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) fuzz::Fail("cannot silence standard output");
  ::close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string file = dir->path("images.yml");
  fuzz::WriteFile(file, text);

  orvex::types::ImageCache cache;
  orvex::types::ReloadImages(cache, file);
  const orvex::types::ImageConfig& got = orvex::types::LoadImages(cache, file);

  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    if (!got.Images.empty()) fuzz::Fail("a list that is not YAML gave entries: " + fuzz::Printable(text));
    return 0;
  }
  const YAML::Node images = root.IsMap() ? root["images"] : YAML::Node();
  const size_t inFile = images && images.IsSequence() ? images.size() : 0;
  if (got.Images.size() > inFile) fuzz::Fail("more entries than the file holds: " + fuzz::Printable(text));
  for (size_t i = 0; i < got.Images.size(); ++i) {
    const YAML::Node entry = images[i];
    std::optional<std::string> key = scalarField(entry, "key");
    std::optional<std::string> image = scalarField(entry, "image");
    if ((key && *key != got.Images[i].Key) || (image && *image != got.Images[i].Image)) {
      fuzz::Fail("entry " + std::to_string(i) + " differs from the file: " + fuzz::Printable(text));
    }
  }
  return 0;
}
