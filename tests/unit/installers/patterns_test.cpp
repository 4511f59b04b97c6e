#include "installers/patterns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"
#include "pattern_references.h"

namespace orvex::installer {
namespace {

using orvex::testing::DNSReference;
using orvex::testing::IPReference;

std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return '"' + out + '"';
}

// Calls `visit` with every text of length 0 to maxLen over `alphabet`.
void everyText(std::string_view alphabet, size_t maxLen, const std::function<void(const std::string&)>& visit) {
  std::string s;
  std::function<void()> grow = [&] {
    visit(s);
    if (s.size() == maxLen) return;
    for (char c : alphabet) {
      s.push_back(c);
      grow();
      s.pop_back();
    }
  };
  grow();
}

// Counts the texts tried and stops reporting after a few differences.
struct Comparison {
  size_t tried = 0, differences = 0;
  void check(bool got, bool want, const std::string& s) {
    ++tried;
    if (got != want && ++differences <= 10) ADD_FAILURE() << shown(s) << ": check says " << got << ", regex says " << want;
  }
};

// Every byte on either side of the ranges, the line terminators, NUL and bytes
// of UTF-8 sequences, including the ones of U+2028.
constexpr std::string_view kEdges{"/09:@AZ[`az{.-_ \n\r\t\x00\x80\xe2\xa8\xff", 24};

TEST(ReDNS, SameLanguageAsThePatternOnEveryShortText) {
  Comparison cmp;
  everyText(kEdges, 4, [&](const std::string& s) { cmp.check(reDNS().Match(s), DNSReference(s), s); });
  // The structure: runs of letters and digits, single and repeated separators,
  // a line feed anywhere.
  everyText({"a1.-\n", 5}, 8, [&](const std::string& s) { cmp.check(reDNS().Match(s), DNSReference(s), s); });
  EXPECT_GT(cmp.tried, 500000u);
  EXPECT_EQ(cmp.differences, 0u);
}

TEST(ReDNS, TellsHostNamesFromAddresses) {
  struct Case {
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"console.example.com", true},
      {"localhost", true},
      {"my-host.example.com", true},  // any one character ends a piece
      {"a_b", true},
      {"a b", true},
      {"node1.k8s2", true},
      {"10.1.2.3a", true},
      {"123abc", true},
      {"ingress-a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6-01a", true},
      {std::string("a\0b", 3), true},  // the dot matches NUL
      {"a\xe2\x80\xa8" "b", false},    // a byte after a byte that is no letter or digit
      {"a\xc3\xa9", false},
      {"\xc3\xa9t\xc3\xa9", false},
      {"ingress-a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6-01", false},  // last run all digits
      {"10.1.2.3", false},  // no letter
      {"", false},
      {"node.1", false},
      {"example.com.", false},
      {".com", false},
      {"a..b", false},
      {"-a", false},
      {"a\nb", false},
      {"a\rb", false},
      {"example.com\n", false},
      {"host.example.com:8080", false},  // the caller cuts the port first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reDNS().Match(c.text), c.match) << shown(c.text);
    if (c.text.size() < 30) {
      EXPECT_EQ(DNSReference(c.text), c.match) << shown(c.text);
    }
  }
}

// Octet texts around every boundary of the alternatives.
const std::vector<std::string> kOctets = {"",    "0",   "00",  "01",  "000", "1",   "9",   "10", "19", "99",
                                          "100", "109", "199", "200", "249", "250", "255", "256", "260", "299",
                                          "300", "999", "0255", "1000", "a", " 1", "1 ", "+1", "-0", "1\n"};

TEST(ReIP, SameLanguageAsThePatternOnEveryShortText) {
  Comparison cmp;
  everyText(kEdges, 3, [&](const std::string& s) { cmp.check(reIP().Match(s), IPReference(s), s); });
  everyText("0129.\n", 7, [&](const std::string& s) { cmp.check(reIP().Match(s), IPReference(s), s); });
  // Four and five octet texts from the boundary table, joined with dots.
  for (const std::string& a : kOctets) {
    for (const std::string& b : {std::string("0"), std::string("255"), std::string("01")}) {
      for (const std::string& c : kOctets) {
        for (const std::string& d : kOctets) {
          const std::string s = a + "." + b + "." + c + "." + d;
          cmp.check(reIP().Match(s), IPReference(s), s);
          cmp.check(reIP().Match(s + ".1"), IPReference(s + ".1"), s + ".1");
        }
      }
    }
  }
  // Each part in each place, every three-digit text included.
  for (int v = 0; v < 1000; ++v) {
    for (const std::string& part : {std::to_string(v), Sprintf("%03d", v), Sprintf("%02d", v % 100)}) {
      for (int at = 0; at < 4; ++at) {
        std::string s;
        for (int i = 0; i < 4; ++i) s += (i ? "." : "") + (i == at ? part : std::string("1"));
        cmp.check(reIP().Match(s), IPReference(s), s);
      }
    }
  }
  EXPECT_GT(cmp.tried, 300000u);
  EXPECT_EQ(cmp.differences, 0u);
}

TEST(ReIP, DottedQuadsWithoutLeadingZeros) {
  for (const char* ok : {"0.0.0.0", "10.0.0.1", "255.255.255.255", "192.168.100.9", "1.22.199.249", "250.251.252.253"}) {
    EXPECT_TRUE(reIP().Match(ok)) << ok;
    EXPECT_TRUE(IPReference(ok)) << ok;
  }
  for (const char* bad : {"", "10.0.0", "10.0.0.1.2", "010.0.0.1", "10.0.0.01", "10.0.0.00", "256.0.0.1",
                          "10.0.0.260", "10.0.0.1 ", " 10.0.0.1", "10.0.0.1\n", "\n10.0.0.1", "10.0.0.a", "10..0.1",
                          "::1", "1e1.0.0.1", "10.0.0.1/24", "10.0.0.1.", ".10.0.0.1", "1.2.3.4\r"}) {
    EXPECT_FALSE(reIP().Match(bad)) << shown(bad);
    EXPECT_FALSE(IPReference(bad)) << shown(bad);
  }
}

TEST(IPv4Range, AddressSlashPrefixUpTo32) {
  for (const char* ok : {"10.20.0.0/16", "0.0.0.0/0", "192.168.1.0/24", "10.0.0.1/32", "10.0.0.0/8"}) {
    EXPECT_TRUE(IsIPv4Range(ok)) << ok;
  }
  for (const char* bad : {"", "10.20.0.0", "10.20.0.0/", "/16", "10.20.0.0/33", "10.20.0.0/016", "10.20.0.0/08",
                          "10.20.0.0/1a", "10.20.0.0/16\n", "10.20.0/16", "10.20.0.0/16/8", "10.20.0.0/-1",
                          "10.20.0.0/100", "a.b.c.d/16"}) {
    EXPECT_FALSE(IsIPv4Range(bad)) << shown(bad);
  }
}

// A guard against anything worse than linear time, not a speed measurement
// (bench/patterns_bench.cpp is): the regex took seconds for 43 characters and
// crashed at 30,000.
TEST(Patterns, OneMebibyteIsDecidedAtOnce) {
  constexpr size_t kMiB = 1 << 20;
  std::string pieces;
  while (pieces.size() < kMiB) pieces += "a1b2c3d4-";
  struct Case {
    std::string text;
    bool dns, ip;
  };
  const Case cases[] = {
      {pieces + "01", false, false},
      {pieces + "x", true, false},
      {std::string(kMiB, 'a'), true, false},
      {std::string(kMiB, 'a') + "-", false, false},
      {std::string(kMiB, '1'), false, false},
      {"1.2.3." + std::string(kMiB, '1'), false, false},
      {std::string(kMiB, '.'), false, false},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    EXPECT_EQ(reDNS().Match(c.text), c.dns) << c.text.substr(0, 20);
    EXPECT_EQ(reIP().Match(c.text), c.ip) << c.text.substr(0, 20);
  }
  // Backtracking on a megabyte would take minutes; a linear match takes milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace orvex::installer
