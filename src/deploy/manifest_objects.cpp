#include "deploy/manifest_objects.h"

#include <yaml-cpp/yaml.h>

#include "core/run_recorder.h"
#include "host/filetool.h"

namespace orvex::common {
namespace {

// Rendered manifests are kilobytes; a larger one is recorded without its objects.
constexpr long long kMaxManifestBytes = 8 << 20;

std::string scalar(const YAML::Node& node, const char* key) {
  // yaml-cpp throws when a plain scalar is indexed by a key, so a node that is no map gives empty
  // text here.
  if (!node.IsMap()) return {};
  const YAML::Node v = node[key];
  return v && v.IsScalar() ? v.Scalar() : std::string();
}

void collect(const YAML::Node& doc, std::vector<manager::AppliedObject>& out) {
  if (!doc.IsMap()) return;
  const std::string kind = scalar(doc, "kind");
  if (kind.empty()) return;
  if (kind == "List") {
    if (const YAML::Node items = doc["items"]; items && items.IsSequence()) {
      // Recursion lets a List inside a List flatten too, in file order.
      for (const YAML::Node& item : items) collect(item, out);
    }
    return;
  }
  // A missing metadata node must be tested before scalar() sees it: asking such a node for its
  // type throws, which would drop the objects of the whole text.
  const YAML::Node meta = doc["metadata"];
  const std::string name = meta ? scalar(meta, "name") : std::string();
  if (name.empty()) return;
  out.push_back({scalar(doc, "apiVersion"), kind, meta ? scalar(meta, "namespace") : std::string(), name});
}

}  // namespace

std::vector<manager::AppliedObject> ManifestObjects(std::string_view text) {
  std::vector<manager::AppliedObject> out;
  try {
    for (const YAML::Node& doc : YAML::LoadAll(std::string(text))) collect(doc, out);
  } catch (const YAML::Exception&) {
    // kubectl reports such a file itself; the record keeps the file alone.
    out.clear();
  }
  return out;
}

std::vector<manager::AppliedObject> ManifestFileObjects(const std::string& file) {
  filetool::FileText r = filetool::ReadRegular(file, kMaxManifestBytes);
  return r.ok() ? ManifestObjects(r.text) : std::vector<manager::AppliedObject>{};
}

void NoteManifest(manager::RunRecorder& recorder, const std::string& file) {
  manager::Applied a;
  a.type = manager::Applied::Type::Manifest;
  a.file = file;
  a.objects = ManifestFileObjects(file);
  recorder.AddApplied(std::move(a));
}

void NoteChart(manager::RunRecorder& recorder, const std::string& release, const std::string& ns) {
  manager::Applied a;
  a.type = manager::Applied::Type::Helm;
  a.release = release;
  a.ns = ns;
  recorder.AddApplied(std::move(a));
}

void NoteSql(manager::RunRecorder& recorder, const std::string& file) {
  manager::Applied a;
  a.type = manager::Applied::Type::Sql;
  a.file = file;
  recorder.AddApplied(std::move(a));
}

}  // namespace orvex::common
