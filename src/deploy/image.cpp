#include "deploy/image.h"

#include <yaml-cpp/yaml.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "host/error.h"
#include "host/filetool.h"
#include "host/output.h"

namespace orvex::types {
namespace {

Error typeError(const YAML::Node& node, std::string_view want) {
  return Error(fmt::format("yaml: line {}: cannot read {}", node.Mark().line + 1, want));
}

// A text field: a scalar, or nothing (null or absent) for empty text.
Error decodeText(const YAML::Node& entry, const char* name, std::string& into) {
  YAML::Node v = entry[name];
  if (!v || v.IsNull()) return {};
  if (!v.IsScalar()) return typeError(v, fmt::format("a text for \"{}\"", name));
  into = v.Scalar();
  return {};
}

// Appends the entries in file order, up to the first that cannot be decoded.
Error decode(const YAML::Node& root, ImageConfig& into) {
  if (!root || root.IsNull()) return {};
  if (!root.IsMap()) return typeError(root, "the image list: not a mapping");
  YAML::Node images = root["images"];
  if (!images || images.IsNull()) return {};
  if (!images.IsSequence()) return typeError(images, "\"images\": not a sequence");
  for (const YAML::Node& entry : images) {
    ImageData d;
    if (!entry.IsNull()) {
      if (!entry.IsMap()) return typeError(entry, "an image entry: not a mapping");
      if (Error err = decodeText(entry, "key", d.Key)) return err;
      if (Error err = decodeText(entry, "image", d.Image)) return err;
    }
    into.Images.push_back(std::move(d));
  }
  return {};
}

}  // namespace

void ReloadImages(ImageCache& c, const std::string& imageFile) {
  auto [content, readErr] = filetool::ReadFile(imageFile);
  if (readErr) output::Warnln(readErr);

  c.images.emplace();
  Error err;
  try {
    err = decode(YAML::Load(content), *c.images);
  } catch (const YAML::Exception& e) {
    err = Error(e.what());
  }
  if (err) {
    output::Warnln(err);
    // The parser's line names no file; said once for each problem.
    if (c.told.insert(imageFile + '\n' + err.message()).second) output::Warnln("  in " + imageFile);
  }
  c.file = imageFile;
}

const ImageConfig& LoadImages(ImageCache& c, const std::string& imageFile) {
  if (!c.images || c.images->Images.empty() || c.file != imageFile) ReloadImages(c, imageFile);
  return *c.images;
}

}  // namespace orvex::types
