#pragma once

#include <string>
#include <string_view>

namespace orvex::ostool {

// A value placed into a `bash -c` command line: returned unchanged when every
// character is one of A-Za-z0-9_@%+=:,./- (so plain values give the documented
// command lines), otherwise in POSIX single quotes, each ' written as '\''.
std::string ShellQuote(std::string_view value);

}  // namespace orvex::ostool
