#include "installers/patterns.h"

namespace orvex::installer {
namespace {

// ASCII only, whatever the locale: a byte of a UTF-8 sequence is neither.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Every character that is not a letter or digit has to end a piece, so it needs
// a letter or digit right before it, and the run after the last one is the
// final part. A letter or digit could end a piece as well, but splitting a run
// into more pieces never helps: the final part is then a shorter tail of the
// same run.
bool DNSCheck::Match(std::string_view text) const {
  bool afterAlnum = false;   // the character before is a letter or digit
  bool runHasLetter = false;  // the run of letters and digits since the last other character holds a letter
  for (const char c : text) {
    if (isLetter(c)) {
      afterAlnum = runHasLetter = true;
    } else if (isDigit(c)) {
      afterAlnum = true;
    } else if (!afterAlnum || c == '\n' || c == '\r') {
      return false;
    } else {
      afterAlnum = runHasLetter = false;
    }
  }
  return runHasLetter;
}

bool IPCheck::Match(std::string_view text) const {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t n = 0;
    while (n < text.size() && n < 4 && isDigit(text[n])) ++n;
    if (n == 0 || n > 3) return false;
    if (n > 1 && text[0] == '0') return false;
    if (n == 3 && text.substr(0, 3) > "255") return false;
    text.remove_prefix(n);
  }
  return text.empty();
}

bool IsIPv4Range(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || !IPCheck{}.Match(text.substr(0, slash))) return false;
  const std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 2 || (prefix.size() == 2 && prefix[0] == '0')) return false;
  int bits = 0;
  for (const char c : prefix) {
    if (!isDigit(c)) return false;
    bits = bits * 10 + (c - '0');
  }
  return bits <= 32;
}

}  // namespace orvex::installer
