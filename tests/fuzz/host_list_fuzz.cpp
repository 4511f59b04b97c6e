// The host-list readers on any text. Properties:
//  - neither crashes nor leaks;
//  - when the strict reading succeeds, the lenient one gives the same hosts;
//  - both agree with a reference built on the JSON library's document model: the
//    strict reading fails exactly when the text is not an array (or null) of objects
//    (or nulls) whose username/password/host keys, in any letter case, hold strings
//    (null is no string); the lenient reading gives the hosts before the first entry
//    that is not;
//  - a strict error never shows the input: it is "host list: ..." in printable ASCII
//    without the parser's "last read" excerpt.
// Objects that hold one key twice (letter case ignored) are left out of the reference
// comparison, since the document model keeps only one of the two values.

#include <cctype>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "installers/business_node.h"

namespace {

using orvex::installer::BusinessNode;
using ordered = nlohmann::ordered_json;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Reference {
  bool duplicateKeys = false;
  bool strictOk = false;
  std::vector<BusinessNode> hosts;  // strict: all of them; else those before the first bad entry
};

// One entry as a host, or nothing when it cannot be one.
std::optional<BusinessNode> decodeEntry(const ordered& e) {
  BusinessNode n;
  if (e.is_null()) return n;
  if (!e.is_object()) return std::nullopt;
  for (const auto& [key, value] : e.items()) {
    const std::string k = lower(key);
    std::string* field = k == "username" ? &n.Username : k == "password" ? &n.Password : k == "host" ? &n.Host : nullptr;
    if (field == nullptr) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  return n;
}

Reference reference(std::string_view text) {
  Reference r;
  std::vector<std::set<std::string>> keysSeen;
  auto watch = [&](int depth, ordered::parse_event_t event, ordered& parsed) {
    switch (event) {
      case ordered::parse_event_t::object_start:
        keysSeen.emplace_back();
        break;
      case ordered::parse_event_t::object_end:
        keysSeen.pop_back();
        break;
      case ordered::parse_event_t::key:
        if (!keysSeen.back().insert(lower(parsed.get<std::string>())).second) r.duplicateKeys = true;
        break;
      default:
        break;
    }
    return true;
  };
  ordered doc = ordered::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return r;
  if (doc.is_null()) {
    r.strictOk = true;
    return r;
  }
  if (!doc.is_array()) return r;
  r.strictOk = true;
  for (const ordered& e : doc) {
    std::optional<BusinessNode> n = decodeEntry(e);
    if (!n) {
      r.strictOk = false;
      break;
    }
    r.hosts.push_back(std::move(*n));
  }
  return r;
}

std::string show(const std::vector<BusinessNode>& hosts) {
  std::string s = "[";
  for (const BusinessNode& n : hosts) {
    s += "{" + fuzz::Printable(n.Username) + "," + fuzz::Printable(n.Password) + "," + fuzz::Printable(n.Host) + "}";
  }
  return s + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [strict, err] = orvex::installer::ParseHostList(text);
  const std::vector<BusinessNode> lenient = orvex::installer::DecodeHostList(text);

  if (!err && strict != lenient) {
    fuzz::Fail("strict reading succeeded but the lenient one differs\n input: " + fuzz::Printable(text) +
               "\n strict:  " + show(strict) + "\n lenient: " + show(lenient));
  }
  if (err) {
    const std::string& msg = err.message();
    bool printable = msg.rfind("host list: ", 0) == 0;
    for (char c : msg) printable = printable && c >= 0x20 && c < 0x7f;
    if (!printable || msg.find("last read") != std::string::npos) {
      fuzz::Fail("strict error may show the input: " + fuzz::Printable(msg));
    }
    if (!strict.empty()) fuzz::Fail("strict reading failed but returned hosts");
  }

  const Reference ref = reference(text);
  if (ref.duplicateKeys) return 0;
  if (ref.strictOk == bool(err) || (!err && strict != ref.hosts)) {
    fuzz::Fail("strict reading differs from the reference\n input: " + fuzz::Printable(text) +
               "\n error: " + fuzz::Printable(err.message()) + "\n got:  " + show(strict) +
               "\n want: " + (ref.strictOk ? show(ref.hosts) : std::string("an error")));
  }
  if (lenient != ref.hosts) {
    fuzz::Fail("lenient reading differs from the reference\n input: " + fuzz::Printable(text) + "\n got:  " +
               show(lenient) + "\n want: " + show(ref.hosts));
  }
  return 0;
}
