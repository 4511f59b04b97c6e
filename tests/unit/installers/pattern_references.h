// The regular expressions the linear name and address checks replace, run by the
// standard library's engine as the installer used to run them: reDNS with
// regex_match, reIP with regex_search. Its backtracking doubles the time of a
// failing name every two characters, so keep the inputs short.
#pragma once

#include <regex>
#include <string>

namespace orvex::testing {

inline bool DNSReference(const std::string& s) {
  static const std::regex re("^([0-9a-zA-Z]+.)*[0-9a-zA-Z]*[a-zA-Z]+[0-9a-zA-Z]*$");
  return std::regex_match(s, re);
}

inline bool IPReference(const std::string& s) {
  static const std::regex re(R"(^((\d|[1-9]\d|1\d\d|2[0-4]\d|25[0-5])\.){3}(1\d\d|2[0-4]\d|25[0-5]|[1-9]\d|\d)$)");
  return std::regex_search(s, re);
}

}  // namespace orvex::testing
