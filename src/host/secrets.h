#pragma once

#include <string>
#include <string_view>

namespace orvex::ostool {

// Registers a secret: every echo line shows "******" in place of the value and of
// its shell-quoted form. Empty values are ignored; nothing is ever removed.
void MaskSecret(std::string_view value);

// `line` with every registered secret replaced by six asterisks.
std::string Masked(std::string_view line);

}  // namespace orvex::ostool
