/*
 * Scans a value byte by byte and wraps it in single quotes as soon as one byte falls outside the
 * plain set.
 */
#include "host/quoting.h"

namespace orvex::ostool {
namespace {

// Bytes of non-ASCII characters match nothing here, so they force quoting.
bool plain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ShellQuote(std::string_view value) {
  bool quote = false;
  for (char c : value) {
    if (!plain(c)) {
      quote = true;
      break;
    }
  }
  if (!quote) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    if (c == '\'') {
      // A single-quoted string cannot hold its own quote, so close, escape, reopen: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace orvex::ostool
