#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/run_record.h"
#include "host/error.h"

// Where run records live and how they are trusted: logs/runs beside the program,
// owner-only, read only when they are the installer's own, pruned with the scratch
// directories they name.
namespace orvex::manager {

// The host's digest key, <dir>/.digest-key: 32 random bytes, owner-only, made on
// first need; it never leaves the host, so a record that does gives no way to try
// guessed passwords against its digests. A key file that is not a regular file of
// ours, closed to others and of the right size is refused.
inline constexpr const char* kDigestKeyName = ".digest-key";
std::pair<std::string, Error> DigestKey(const std::string& dir);
// Makes `dir` (0700) when missing and checks it as WriteRecord does.
Error PrepareRecordDir(const std::string& dir);
// A run's transcript is <dir>/<id>.log beside its record.
inline constexpr const char* kTranscriptSuffix = ".log";
// Writes <dir>/<id>.json owner-only through a temporary name, making `dir` (0700)
// when missing; a directory that is a link, someone else's or open to others is
// refused. The run's configuration values become digests under the host's key.
// The record takes the next sequence of `dir`. Then keeps the newest `keep` records.
Error WriteRecord(const std::string& dir, const RunData& run, std::size_t keep = 50);
// Deletes all but the newest `keep` records in `dir` (by their sequence, then by
// name: a clock stepped back must not make a new run look old), each with its
// transcript, and transcripts without a record older than every record kept;
// the record and transcript of the run `own` are never deleted; other files stay.
// The scratch directory a deleted record names goes with it, when it is one the
// installer made: /tmp/<pid>, a directory (not a link) of this user closed to
// others, of no running process.
Error PruneRecords(const std::string& dir, std::size_t keep, const std::string& own = {});
// The sequence the next record written to `dir` takes: one past the highest there.
long long NextSequence(const std::string& dir);
// The record file names of `dir`, newest first; none when `dir` does not exist.
std::pair<std::vector<std::string>, Error> ListRecords(const std::string& dir);

// Where the records live: <executable's directory>/logs/runs.
std::string RecordDir();

// A record file as it was written: a regular file of this user, not writable by
// others, of at most a few megabytes.
std::pair<std::string, Error> ReadRecordFile(const std::string& path);
// The records' directory may be read from: missing, or a real directory of this
// user not writable by others.
Error CheckRecordDirForReading(const std::string& dir);

}  // namespace orvex::manager
