#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::ostool {

// Registers a secret: every echo line shows "******" in place of the value and of
// its shell-quoted form. Empty values are ignored; nothing is ever removed.
void MaskSecret(std::string_view value);

// `line` with every registered secret, and every value of `also`, replaced by six
// asterisks.
std::string Masked(std::string_view line, const std::vector<std::string>& also = {});
// A secret shorter than this is hidden only where it stands as a word of its own
// (no letter or digit beside it).
inline constexpr std::size_t kShortestSecret = 4;

// The registered values as masking sees them (each secret and its quoted form).
std::vector<std::string> MaskValues();

// `line` with every byte that lies inside an occurrence of one of `values` hidden,
// each run of hidden bytes shown as six asterisks: overlapping secrets leave no part
// of either behind.
std::string MaskedWith(std::string_view line, const std::vector<std::string>& values);

}  // namespace orvex::ostool
