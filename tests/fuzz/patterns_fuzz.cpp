// The linear name and address checks against two references:
//  - the regular expressions they replace, run by the standard library's engine
//    exactly as the installer used to run them (reDNS with regex_match, reIP with
//    regex_search), on inputs short enough for its backtracking: it doubles its
//    time every two characters of a failing name;
//  - for the name check on inputs of any length, an automaton written straight
//    from the pattern's structure and run on sets of states.
// Both checks must agree with every reference that applies.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "installers/patterns.h"
#include "installers/pattern_references.h"

namespace {

constexpr size_t kMaxDNSRegex = 20;
constexpr size_t kMaxIPRegex = 64;

// ([0-9a-zA-Z]+.)*[0-9a-zA-Z]*[a-zA-Z]+[0-9a-zA-Z]* as a set of states:
//   piece   at the start of a piece (where the final part may begin as well),
//   inPiece inside a piece's run, which the next character may end,
//   tail    in the final part before its first letter,
//   done    in the final part after a letter (accepting).
// The pattern's dot is any character but a line feed or carriage return.
bool dnsAutomaton(std::string_view s) {
  enum : unsigned { piece = 1, inPiece = 2, tail = 4, done = 8 };
  unsigned now = piece | tail;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool dot = c != '\n' && c != '\r';
    unsigned next = 0;
    if ((now & piece) && (digit || letter)) next |= inPiece;
    if ((now & inPiece) && (digit || letter)) next |= inPiece;
    if ((now & inPiece) && dot) next |= piece | tail;
    if ((now & tail) && digit) next |= tail;
    if ((now & (tail | done)) && letter) next |= done;
    if ((now & done) && digit) next |= done;
    now = next;
    if (now == 0) return false;
  }
  return (now & done) != 0;
}

void agree(const char* what, bool got, bool want, std::string_view input) {
  if (got != want) {
    fuzz::Fail(std::string(what) + ": check says " + (got ? "match" : "no match") + ", reference says " +
               (want ? "match" : "no match") + "\n input: " + fuzz::Printable(input));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const bool dns = orvex::installer::reDNS().Match(input);
  const bool ip = orvex::installer::reIP().Match(input);

  agree("reDNS against the automaton", dns, dnsAutomaton(input), input);
  if (size <= kMaxDNSRegex) agree("reDNS against the regex", dns, orvex::testing::DNSReference(input), input);
  if (size <= kMaxIPRegex) {
    agree("reIP against the regex", ip, orvex::testing::IPReference(input), input);
  } else if (ip) {
    agree("reIP on a text longer than any address", ip, false, input);
  }
  return 0;
}
