#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "host/error.h"
#include "host/output.h"

namespace orvex::log {

// Level values; the order decides the threshold.
enum Level : int { Debug = -1, Info = 0, Warn = 1, Err = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// The threshold for a LOG_LEVEL value: unset gives fatal; a name not in the level
// table gives info.
Level ThresholdFor(const std::string* logLevel);
// Whether `name` is a level of the table ("debug", "info", ...).
bool KnownLevel(std::string_view name);
// The table's names, in level order, comma-separated.
std::string LevelNames();

// Sets up the process-wide logger: creates `<exe dir>/logs` (0777 before the
// umask) and the rotating writer of `logs/orvex.log`. An error means the directory
// could not be made; start-up then exits with status 2. `logLevel` is the value of
// LOG_LEVEL in the environment snapshot, or null when it is not set.
Error Setup(const std::string* logLevel);

// Writes out whatever the logger's destinations still hold; the exit path calls it.
void Flush();

namespace detail {
bool enabled(Level level);
void write(Level level, const std::source_location& loc, std::string_view msg, bool withTrace);
}  // namespace detail

// log::ErrorRecord(args...): an error record whose message joins the operands like
// the console's operand forms, with the caller's file and line and a stack trace.
template <typename... Args>
struct ErrorRecord {
  explicit ErrorRecord(const Args&... args, std::source_location loc = std::source_location::current()) {
    if (detail::enabled(Level::Err)) detail::write(Level::Err, loc, output::Join(args...), true);
  }
};
template <typename... Args>
ErrorRecord(const Args&...) -> ErrorRecord<Args...>;

// log::Infof(format, args...): an info record, printf-style.
template <typename... Args>
struct Infof {
  explicit Infof(std::string_view format, const Args&... args,
                 std::source_location loc = std::source_location::current()) {
    if (detail::enabled(Level::Info)) detail::write(Level::Info, loc, ::orvex::Sprintf(format, args...), false);
  }
};
template <typename... Args>
Infof(std::string_view, const Args&...) -> Infof<Args...>;

}  // namespace orvex::log
