#pragma once

#include <string_view>

namespace orvex::installer {

// The name and address checks of configuration values. Both are one pass over
// the text: a value of any length is decided in time proportional to its length
// and without recursion.

// Tells host names from addresses. Accepts a text that ends with a run of ASCII
// letters and digits holding at least one letter, where everything before that
// run is pieces of one or more letters or digits each followed by any one
// character but a line feed or carriage return. So "console.example.com",
// "a_b" and "node1.k8s2" pass; "10.1.2.3", "node.1", "a..b" and "" do not.
// The language of "^([0-9a-zA-Z]+.)*[0-9a-zA-Z]*[a-zA-Z]+[0-9a-zA-Z]*$", its dot
// unescaped on purpose.
struct DNSCheck {
  bool Match(std::string_view text) const;
};

// A dotted-quad IPv4 address, each part 0 to 255 without leading zeros, with
// nothing before or after it (not even a line feed).
// The language of "^((\d|[1-9]\d|1\d\d|2[0-4]\d|25[0-5])\.){3}(1\d\d|2[0-4]\d|25[0-5]|[1-9]\d|\d)$".
struct IPCheck {
  bool Match(std::string_view text) const;
};

// An IPv4 range as the cluster script takes it: an address, "/", a prefix 0-32
// without a leading zero.
bool IsIPv4Range(std::string_view text);

constexpr DNSCheck reDNS() { return {}; }
constexpr IPCheck reIP() { return {}; }

}  // namespace orvex::installer
