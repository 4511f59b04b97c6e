/*
 * Byte-level helpers that split text, change case, find near matches, take the last lines and make
 * control characters visible. They share no state, and each returns a value of its own rather than
 * a view into its input. Only Suggestions builds on another of them: it ranks candidates by
 * EditDistance, or by the difference in length when the typed word is a prefix.
 */
#include "host/strings.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include <fmt/format.h>

namespace orvex::ostool {

std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> out;
  // The rest after the last comma is always a piece too: "a,,b," gives "a", "", "b", "", and empty
  // text gives one empty piece.
  for (;;) {
    const size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Keeps a single row of the distance table: after pass i, row[j] is the cost of turning the first
// i bytes of `a` into the first j bytes of `b`. For "cat" and "cut" the last entry goes 3, 2, 2,
// 1.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous pass's row[j - 1], which this pass has already overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> Suggestions(std::string_view word, const std::vector<std::string>& candidates,
                                     size_t maxDistance) {
  std::vector<std::pair<size_t, const std::string*>> near;
  if (word.empty()) return {};  // nothing was typed, so nothing was mistyped
  for (const std::string& c : candidates) {
    if (c == word) continue;
    // Long values are no typos of short names; skip the quadratic distance.
    const size_t gap = c.size() > word.size() ? c.size() - word.size() : word.size() - c.size();
    const bool prefix = c.compare(0, word.size(), word) == 0;
    // For a prefix the distance is exactly the missing length, so it needs no table; it is
    // accepted even beyond maxDistance.
    if (prefix) {
      near.emplace_back(gap, &c);
    } else if (gap <= maxDistance) {
      if (size_t d = EditDistance(word, c); d <= maxDistance) near.emplace_back(d, &c);
    }
  }
  std::stable_sort(near.begin(), near.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (const auto& [d, c] : near) out.push_back(*c);
  return out;
}

std::vector<std::string> LastLines(std::string_view text, size_t n) {
  std::vector<std::string> lines;
  size_t end = text.size();
  // Walks backwards, so only the tail of a long text is read; blank lines do not count towards n.
  while (end > 0 && lines.size() < n) {
    const size_t nl = text.rfind('\n', end - 1);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control written in UTF-8 (U+0080 to U+009F).
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace orvex::ostool
