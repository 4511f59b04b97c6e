#pragma once

#include <string>
#include <string_view>

// The two text readers every part of the host preflight shares.
namespace orvex::preflight {

// `s` without the blanks, tabs and line ends around it.
std::string Trim(std::string_view s);

// A whole number of ASCII digits, at most 18 of them, so that it cannot overflow;
// `out` is left alone when `s` is anything else.
bool ParseDecimal(const std::string& s, long long& out);

}  // namespace orvex::preflight
