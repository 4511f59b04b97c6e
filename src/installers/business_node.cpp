#include "installers/business_node.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>

#include "host/strings.h"

namespace orvex::installer {
namespace {

using json = nlohmann::json;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ostool::AsciiLower(a) == ostool::AsciiLower(b);
}

// Walks the parser's events once. The document is always read to its end, so a
// syntax error anywhere wins over a type error found earlier; of the type errors
// the first is kept, with the index of the entry it belongs to.
class HostListReader {
 public:
  std::vector<BusinessNode> nodes;
  std::optional<Error> syntaxErr;
  std::optional<Error> typeErr;
  size_t firstBadEntry = 0;  // meaningful when typeErr is set

  bool null() { return scalar("null", nullptr); }
  bool boolean(bool) { return scalar("boolean", nullptr); }
  bool number_integer(json::number_integer_t) { return scalar("number", nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("number", nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("number", nullptr); }
  bool string(json::string_t& s) { return scalar("string", &s); }
  bool binary(json::binary_t&) { return scalar("binary value", nullptr); }

  bool start_object(std::size_t) { return open("object"); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (depth_ == 2 && inRecord_) {
      field_ = nullptr;
      fieldName_ = nullptr;
      BusinessNode& n = nodes.back();
      if (equalFold(k, "username")) {
        field_ = &n.Username;
        fieldName_ = "username";
      } else if (equalFold(k, "password")) {
        field_ = &n.Password;
        fieldName_ = "password";
      } else if (equalFold(k, "host")) {
        field_ = &n.Host;
        fieldName_ = "host";
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntaxErr = Error(cleanMessage(ex.what()));
    return false;
  }

 private:
  // The library's message without its id prefix and without the "last read" part,
  // which can quote a password.
  static std::string cleanMessage(std::string_view msg) {
    if (!msg.empty() && msg.front() == '[') {
      if (size_t end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
    }
    if (size_t cut = msg.find("; last read"); cut != std::string_view::npos) msg = msg.substr(0, cut);
    return "host list: " + std::string(msg);
  }

  void fail(size_t entry, Error err) {
    if (typeErr) return;
    typeErr = std::move(err);
    firstBadEntry = entry;
  }

  bool scalar(const char* kind, std::string* s) {
    if (depth_ == 0) {
      if (std::string_view(kind) != "null") fail(0, Errorf("host list: a %s is not an array of hosts", kind));
    } else if (depth_ == 1 && topArray_) {
      if (std::string_view(kind) == "null") {
        nodes.emplace_back();
      } else {
        fail(nodes.size(), Errorf("host list: entry %d is a %s, not an object", nodes.size() + 1, kind));
      }
    } else if (depth_ == 2 && inRecord_ && field_ != nullptr) {
      if (s != nullptr) {
        *field_ = std::move(*s);
      } else {
        fail(nodes.size() - 1, Errorf("host list: entry %d: %s is a %s, not a string", nodes.size(), fieldName_, kind));
      }
    }
    return true;
  }

  bool open(const char* kind) {
    if (depth_ == 0) {
      if (std::string_view(kind) == "array") {
        topArray_ = true;
      } else {
        fail(0, Errorf("host list: an %s is not an array of hosts", kind));
      }
    } else if (depth_ == 1 && topArray_) {
      inRecord_ = std::string_view(kind) == "object";
      field_ = nullptr;
      if (inRecord_) {
        nodes.emplace_back();
      } else {
        fail(nodes.size(), Errorf("host list: entry %d is an %s, not an object", nodes.size() + 1, kind));
      }
    } else if (depth_ == 2 && inRecord_ && field_ != nullptr) {
      fail(nodes.size() - 1, Errorf("host list: entry %d: %s is an %s, not a string", nodes.size(), fieldName_, kind));
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) inRecord_ = false;
    return true;
  }

  int depth_ = 0;
  bool topArray_ = false;
  bool inRecord_ = false;
  std::string* field_ = nullptr;
  const char* fieldName_ = nullptr;
};

HostListReader readHostList(std::string_view text) {
  HostListReader r;
  json::sax_parse(text, &r);
  return r;
}

// What Ansible's inventory reader takes for a line break (it splits lines the
// Python way) or another control character: C0, DEL, C1, U+2028 and U+2029.
// Host lists come from the JSON parser, so the text is valid UTF-8.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const auto d = static_cast<unsigned char>(s[i + 2]);
      if (d == 0xa8 || d == 0xa9) return true;
    }
  }
  return false;
}

// The blank and the other white space that Ansible strips from the ends of a
// line: U+00A0, U+1680, U+2000 to U+200A, U+202F, U+205F and U+3000.
bool hasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string_view at = s.substr(i);
    if (at[0] == ' ' || at.starts_with("\xc2\xa0") || at.starts_with("\xe1\x9a\x80") ||
        at.starts_with("\xe2\x80\xaf") || at.starts_with("\xe2\x81\x9f") || at.starts_with("\xe3\x80\x80")) {
      return true;
    }
    if (at.starts_with("\xe2\x80") && at.size() > 2 && static_cast<unsigned char>(at[2]) <= 0x8a) return true;
  }
  return false;
}

// Why Ansible would not read a host or user name back as written, or null.
// Quotes and backslashes are taken away by its word splitting, a # starts a
// comment even inside a word, a line that begins with # or ; is a comment and
// one that begins with [ may be a section. In a host, [ opens a range of hosts,
// a single : before digits a port (an address with more than one : is IPv6),
// a trailing : an empty port, --- marks a YAML file and an empty host makes the
// user setting the host. An = is refused as well: it is where a setting's name
// ends.
const char* structureFault(std::string_view v, bool host) {
  if (hasSpace(v)) return "holds white space";
  if (v.find_first_of("'\"") != std::string_view::npos) return "holds a quote";
  if (v.find('\\') != std::string_view::npos) return "holds a backslash";
  if (v.find('#') != std::string_view::npos) return "holds a #";
  if (v.find('=') != std::string_view::npos) return "holds an =";
  if (v.starts_with(';')) return "begins with ;";
  if (v.starts_with('[')) return "begins with [";
  if (!host) return nullptr;
  if (v.empty()) return "is empty";
  if (v.find('[') != std::string_view::npos) return "holds a [";
  if (v.ends_with(':')) return "ends with :";
  if (const size_t colon = v.find(':'); colon != std::string_view::npos && v.find(':', colon + 1) == v.npos &&
                                        v.find_first_not_of("0123456789", colon + 1) == v.npos) {
    return "ends with a port";
  }
  if (v == "---") return "is ---";
  return nullptr;
}

// Ansible evaluates every inventory value as a template: the first of {{, {%
// and {# that the value holds, or null.
const char* templateOpener(std::string_view v) {
  for (size_t at = v.find('{'); at != std::string_view::npos && at + 1 < v.size(); at = v.find('{', at + 1)) {
    switch (v[at + 1]) {
      case '{': return "{{";
      case '%': return "{%";
      case '#': return "{#";
      default: break;
    }
  }
  return nullptr;
}

constexpr const char* kEvaluated = "which would be evaluated by Ansible as a template";

}  // namespace

Error CheckInventoryHosts(const std::vector<BusinessNode>& hosts, const char* key) {
  for (size_t i = 0; i < hosts.size(); ++i) {
    const BusinessNode& n = hosts[i];
    const std::pair<const char*, const std::string*> fields[] = {
        {"host", &n.Host}, {"username", &n.Username}, {"password", &n.Password}};
    for (const auto& [name, value] : fields) {
      if (hasControl(*value)) {
        return Errorf("%s entry %d: the %s holds a line break or another control character, "
                      "which the cluster inventory cannot hold",
                      key, i + 1, name);
      }
      if (const char* opener = templateOpener(*value)) {
        return Errorf("%s entry %d: the %s holds %s, %s", key, i + 1, name, opener, kEvaluated);
      }
    }
    for (const auto& [name, value] : {fields[0], fields[1]}) {
      if (const char* fault = structureFault(*value, value == &n.Host)) {
        return Errorf("%s entry %d: the %s %s, which the cluster inventory cannot hold", key, i + 1, name, fault);
      }
    }
  }
  return {};
}

Error CheckInventoryValue(const char* key, std::string_view value) {
  if (const char* opener = templateOpener(value)) return Errorf("%s holds %s, %s", key, opener, kEvaluated);
  const char* fault = nullptr;
  if (hasControl(value)) {
    fault = "holds a line break or another control character";
  } else if (hasSpace(value)) {
    fault = "holds white space";
  } else if (value.find_first_of("'\"") != std::string_view::npos) {
    fault = "holds a quote";
  } else if (value.find('\\') != std::string_view::npos) {
    fault = "holds a backslash";
  } else if (const size_t at = value.find_first_of("#;=:[]"); at != std::string_view::npos) {
    return Errorf("%s holds %s %c, which the cluster inventory cannot hold", key, value[at] == '=' ? "an" : "a",
                  value[at]);
  }
  if (fault) return Errorf("%s %s, which the cluster inventory cannot hold", key, fault);
  return {};
}

std::pair<std::vector<BusinessNode>, Error> ParseHostList(std::string_view text) {
  HostListReader r = readHostList(text);
  if (r.syntaxErr) return {{}, *r.syntaxErr};
  if (r.typeErr) return {{}, *r.typeErr};
  return {std::move(r.nodes), Error()};
}

std::vector<BusinessNode> DecodeHostList(std::string_view text) {
  HostListReader r = readHostList(text);
  if (r.syntaxErr) return {};
  if (r.typeErr) r.nodes.resize(r.firstBadEntry);
  return std::move(r.nodes);
}

}  // namespace orvex::installer
