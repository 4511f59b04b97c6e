#include "cmd/bundle_masking.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/config_keys.h"
#include "core/run_store.h"
#include "deploy/base64.h"
#include "host/filetool.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "host/secrets.h"
#include "installers/business_node.h"

namespace orvex::cmd {
namespace {

constexpr const char* kInventory = "ansible/config";

}  // namespace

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

std::string MaskAndCut(std::string_view text, const std::vector<std::string>& forms, std::size_t limit,
                       std::size_t& cut) {
  std::string masked = ostool::MaskedWith(text, forms);
  cut = 0;
  if (masked.size() > limit) {
    cut = masked.size() - limit;
    masked.erase(0, cut);
  }
  return masked;
}

std::vector<std::string> SecretValues(const taskrunner::Config& cfg) {
  std::vector<std::string> values;
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
    if (!row.secret) continue;
    const std::string v = cfg.Get(row.name);
    if (v.empty()) continue;
    values.push_back(v);
    for (const installer::BusinessNode& n : installer::DecodeHostList(v)) values.push_back(n.Password);
  }
  filetool::FileText inv =
      filetool::ReadRegular(pathtool::BusPath() + kInventory, 4 << 20, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (inv.ok()) {
    for (std::string& p : InventoryPasswords(inv.text)) values.push_back(std::move(p));
  }
  return values;
}

std::vector<std::string> ChangedSecrets(const manager::RunData& run, const taskrunner::Config& cfg,
                                        const std::string& dir) {
  std::map<std::string, std::string> values;
  for (const taskrunner::KeyRow& row : taskrunner::KnownKeys()) {
    if (row.secret && run.config.count(row.name)) values[row.name] = cfg.Get(row.name);
  }
  std::string key;
  if (run.digestScheme == manager::kHmacScheme) {
    // Read only: a missing key is not made here.
    if (::access((dir + "/" + manager::kDigestKeyName).c_str(), F_OK) != 0) {
      std::vector<std::string> all;
      for (const auto& [k, v] : values) all.push_back(k);
      return all;
    }
    auto [k, err] = manager::DigestKey(dir);
    if (err) return {"(the host's digest key: " + err.message() + ")"};
    key = std::move(k);
  }
  std::vector<std::string> changed;
  for (const auto& [k, digest] : manager::ValueDigests(values, run.salt, key)) {
    if (run.config.at(k) != digest) changed.push_back(k);
  }
  return changed;
}

}  // namespace orvex::cmd
