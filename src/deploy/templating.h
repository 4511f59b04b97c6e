#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/image_list.h"
#include "core/taskrunner.h"
#include "deploy/value_placer.h"
#include "host/error.h"

namespace orvex::common {

using taskrunner::ConfigMap;

// Renders the template `filename` into the scratch directory, filling every
// "{{KEY}}" whose key is in `replace` in one left-to-right pass (an inserted value
// is never scanned again). A value goes in as the file's language reads it back
// (SyntaxOf, ValuePlacer): escaped inside a quoted string, refused where no form
// of it would keep the file's meaning. Returns
// "<TmpPath>/<base name>_<unix nanoseconds>.tmp", mode 0600, or the error (and an
// empty path).
std::pair<std::string, Error> PrepareFile(const std::string& filename, const ConfigMap& replace);

// Writes `value` and a newline into "<TmpPath>/<key>_<unix nanoseconds>.secret",
// a new file of mode 0600, for a command to read on its standard input instead of
// finding the secret in an argument list. A value holding a line break is refused:
// it would end the line that the reader takes for the whole secret.
std::pair<std::string, Error> WriteSecretFile(const std::string& key, const std::string& value);

// Largest template rendered: a bigger one is refused with its size, before its
// rendering is begun.
inline constexpr long long kMaxTemplateBytes = 1LL << 30;

// The error for a template of `size` bytes, none when it is within the limit.
Error TemplateSizeError(const std::string& filename, long long size);

// The same renderer over a file named by the caller, for tests and benchmarks. The
// template must be a regular file of at most kMaxTemplateBytes. A `fresh` output
// must not exist yet (a link in its place is not followed).
Error RenderTo(const std::string& filename, const std::string& outPath, const ConfigMap& replace,
               bool fresh = false);

// The renderer itself, from one open descriptor to another; the names go into errors.
Error RenderStream(int in, const std::string& inName, int out, const std::string& outName, const ConfigMap& replace,
                   Syntax syntax);

// Adds the image list (<ConfigPath>/images.yml, read into `images` once) to the
// map; returns the same map.
ConfigMap& WithImage(types::ImageCache& images, ConfigMap& replace);

// Sets TAVIRA_APP_RELEASE_VERSION and TAVIRA_APP_RELEASE_TIMESTAMP.
void WithRelease(ConfigMap& replace);

// A placeholder that stays in the rendered text because no key fills it.
struct Unfilled {
  std::string key;
  size_t line;  // 1-based
};

// A value the renderer refuses where its placeholder stands.
struct Refused {
  size_t line;  // 1-based
  std::string reason;
};

// What rendering `text` in memory with the renderer's own rules finds, each list
// in text order: every "{{KEY}}" left unfilled whose KEY reads as a key (a letter
// or "_", then letters, digits, "_"), and every value that cannot stand where its
// placeholder is.
struct TemplateScan {
  std::vector<Unfilled> unfilled;
  std::vector<Refused> refused;
};
TemplateScan ScanTemplate(std::string_view text, const ConfigMap& replace, Syntax syntax);

// The map a task's run renders `file` with: BaseMap, then what the file's applier
// adds (LoadYAML: release and image keys; LoadSQL: release keys; a task's own
// rendering after WithImage: the image keys below the task's keys).
ConfigMap TemplateMap(types::ImageCache& images, const taskrunner::Config& cfg,
                      const taskrunner::PackageFile& file);

}  // namespace orvex::common
