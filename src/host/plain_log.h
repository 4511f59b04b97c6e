#pragma once

#include <string_view>

namespace orvex::ostool {

// The plain line logger of the runners: one line to standard error, prefixed with
// the local date and time ("2006/01/02 15:04:05 "), written in one piece under a lock.
void PlainLog(std::string_view line);

}  // namespace orvex::ostool
