#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/run_record.h"
#include "core/run_recorder.h"

// What a rendered manifest holds, for the run's record: each object's apiVersion,
// kind, namespace and name.
namespace orvex::common {

// The objects of every document of `text`, the items of a `kind: List` in their
// place; documents without a kind or a name (empty ones, comments) are skipped.
// Text that is not YAML gives none.
std::vector<manager::AppliedObject> ManifestObjects(std::string_view text);

// The objects of the rendered manifest `file`; none when it cannot be read.
std::vector<manager::AppliedObject> ManifestFileObjects(const std::string& file);

// Record in `recorder` what its running step applied: the manifest `file` with
// its objects, a Helm release, an SQL script.
void NoteManifest(manager::RunRecorder& recorder, const std::string& file);
void NoteChart(manager::RunRecorder& recorder, const std::string& release, const std::string& ns);
void NoteSql(manager::RunRecorder& recorder, const std::string& file);

}  // namespace orvex::common
