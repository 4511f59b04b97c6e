#include "cmd/secret_forms.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "core/config_keys.h"
#include "deploy/base64.h"
#include "host/filetool.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "installers/business_node.h"
#include "installers/cluster/k8s_installer.h"

namespace orvex::cmd {
namespace {

// The value URL-encoded: every byte but the unreserved ones and `keep` as %XX in
// the given case, a blank as `blank`.
std::string urlEncoded(std::string_view v, bool upper, std::string_view blank, std::string_view keep) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += blank;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The value inside a JSON string with \uXXXX escapes in the given case: with
// `ascii`, every character past ASCII (beyond the basic plane as a surrogate
// pair); with `html`, < > &. Empty when `v` is not UTF-8.
std::string jsonEscaped(std::string_view v, bool upper, bool html, bool ascii) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  auto unit = [&](unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 15];
  };
  for (std::size_t i = 0; i < v.size();) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f || (html && (c == '<' || c == '>' || c == '&'))) {
        unit(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (len == 0 || i + len > v.size()) return {};
    if (!ascii) {
      out.append(v.substr(i, len));
      i += len;
      continue;
    }
    unsigned cp = c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(v[i + k]);
      if ((cc & 0xc0) != 0x80) return {};
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xd800 + (cp >> 10));
      unit(0xdc00 + (cp & 0x3ff));
    } else {
      unit(cp);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::vector<std::string> ConfigSecretValues(const taskrunner::Config& cfg) {
  std::vector<std::string> values;
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
    if (!row.secret) continue;
    const std::string v = cfg.Get(row.name);
    if (v.empty()) continue;
    values.push_back(v);
    for (const installer::BusinessNode& n : installer::DecodeHostList(v)) values.push_back(n.Password);
  }
  filetool::FileText inv =
      filetool::ReadRegular(pathtool::BusPath() + "/" + installer::kK8sInventory, 4 << 20, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (inv.ok()) {
    for (std::string& p : InventoryPasswords(inv.text)) values.push_back(std::move(p));
  }
  return values;
}

std::vector<std::string> SecretForms(const std::vector<std::string>& values) {
  std::set<std::string> forms;
  for (const std::string& v : values) {
    if (v.empty()) continue;
    forms.insert(v);
    forms.insert(ostool::ShellQuote(v));
    const std::string json = nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    forms.insert(json.substr(1, json.size() - 2));
    std::string inventory;
    for (char c : v) {
      if (c == '\\' || c == '"') inventory += '\\';
      inventory += c;
    }
    forms.insert(inventory);
    // Base64 inside a longer encoded text (a registry token "admin:<password>"),
    // at each of the three alignments: the characters that depend on the value alone.
    for (std::size_t shift = 0; shift < 3; ++shift) {
      const std::string enc = common::Base64Encode(std::string(shift, '\0') + v);
      const std::size_t skip = shift == 0 ? 0 : shift + 1;
      const std::size_t whole = (shift + v.size()) / 3 * 4;  // complete groups
      if (whole > skip + 4) forms.insert(enc.substr(skip, whole - skip));
    }
    forms.insert(common::Base64Encode(v));
    // A query string or form body, as the usual encoders write it: everything
    // encoded, or with JavaScript's or a path's characters left as they are.
    for (bool upper : {true, false}) {
      for (std::string_view blank : {"+", "%20"}) {
        for (std::string_view keep : {"", "!'()*", "/"}) forms.insert(urlEncoded(v, upper, blank, keep));
      }
      // JSON written ASCII-only, or with HTML's characters escaped, or both.
      for (auto [html, ascii] : {std::pair{false, true}, std::pair{true, true}, std::pair{true, false}}) {
        if (std::string j = jsonEscaped(v, upper, html, ascii); !j.empty()) forms.insert(std::move(j));
      }
    }
  }
  std::vector<std::string> out(forms.begin(), forms.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

std::vector<std::string> InventoryPasswords(std::string_view inventory) {
  std::vector<std::string> out;
  for (std::string_view field : {std::string_view("ansible_ssh_pass=\""), std::string_view("ansible_become_pass=\"")}) {
    for (std::size_t at = inventory.find(field); at != std::string_view::npos; at = inventory.find(field, at + 1)) {
      std::string value;
      std::size_t i = at + field.size();
      for (; i < inventory.size() && inventory[i] != '"' && inventory[i] != '\n'; ++i) {
        if (inventory[i] == '\\' && i + 1 < inventory.size() && inventory[i + 1] != '\n') ++i;
        value += inventory[i];
      }
      if (!value.empty()) out.push_back(std::move(value));
    }
  }
  return out;
}

}  // namespace orvex::cmd
