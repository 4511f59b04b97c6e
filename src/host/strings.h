#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex::ostool {

// The text split at every ",": pieces are not trimmed and empty pieces stay.
std::vector<std::string> SplitComma(std::string_view text);

// ASCII-only case changes; other bytes (UTF-8 included) pass unchanged.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Levenshtein distance counted in bytes.
size_t EditDistance(std::string_view a, std::string_view b);

// The candidates within `maxDistance` edits of `word`, or that begin with it, nearest
// first (ties in the candidates' order). `word` itself is never suggested.
std::vector<std::string> Suggestions(std::string_view word, const std::vector<std::string>& candidates,
                                     size_t maxDistance = 2);

// The last `n` lines of `text` that hold more than blanks, without their line
// ends, oldest first: what a failed command said last.
std::vector<std::string> LastLines(std::string_view text, size_t n);

// `text` with control characters (C0, DEL and C1 in UTF-8) written as \n, \t, \r
// \xHH or \u00HH, so that a file name or a child's output cannot drive the terminal.
std::string EscapeControl(std::string_view text);

}  // namespace orvex::ostool
