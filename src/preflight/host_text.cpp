/*
 * Both functions compare plain ASCII characters by hand, so no locale setting changes their
 * result.
 */
#include "preflight/host_text.h"

namespace orvex::preflight {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

bool ParseDecimal(const std::string& s, long long& out) {
  if (s.empty() || s.size() > 18) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // The digits of "407" take v through 4, 40 and 407.
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace orvex::preflight
