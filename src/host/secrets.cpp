#include "host/secrets.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "host/quoting.h"

namespace orvex::ostool {
namespace {

constexpr std::string_view kMask = "******";

struct MaskList {
  std::mutex mu;
  std::vector<std::string> values;
};

MaskList& maskList() {
  static MaskList* list = new MaskList;  // lives past static destruction: background echoes
  return *list;
}

void addLocked(std::vector<std::string>& values, std::string_view v) {
  if (std::find(values.begin(), values.end(), v) == values.end()) values.emplace_back(v);
}

}  // namespace

void MaskSecret(std::string_view value) {
  if (value.empty()) return;
  std::string quoted = ShellQuote(value);
  auto& list = maskList();
  std::lock_guard lock(list.mu);
  addLocked(list.values, value);
  if (quoted != value) addLocked(list.values, quoted);
}

// Every byte covered by an occurrence of any secret is hidden, and each run of
// hidden bytes becomes one mask: where two secrets overlap, no piece of either
// shows, whatever order they were registered in.
std::string Masked(std::string_view line, const std::vector<std::string>& also) {
  auto& list = maskList();
  std::lock_guard lock(list.mu);
  if (also.empty()) return MaskedWith(line, list.values);
  std::vector<std::string> values = list.values;
  values.insert(values.end(), also.begin(), also.end());
  return MaskedWith(line, values);
}

namespace {

bool wordChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A secret this short also stands inside ordinary words: it is hidden only where
// it stands alone, so that a one-letter password does not hide every such letter.
bool standsAlone(std::string_view line, std::size_t pos, std::size_t len) {
  return (pos == 0 || !wordChar(line[pos - 1])) && (pos + len == line.size() || !wordChar(line[pos + len]));
}

}  // namespace

std::vector<std::string> MaskValues() {
  auto& list = maskList();
  std::lock_guard lock(list.mu);
  return list.values;
}

std::string MaskedWith(std::string_view line, const std::vector<std::string>& values) {
  std::vector<bool> hidden;
  for (const auto& v : values) {
    if (v.empty()) continue;
    for (auto pos = line.find(v); pos != std::string_view::npos; pos = line.find(v, pos + 1)) {
      if (v.size() < kShortestSecret && !standsAlone(line, pos, v.size())) continue;
      if (hidden.empty()) hidden.resize(line.size());
      std::fill(hidden.begin() + pos, hidden.begin() + pos + v.size(), true);
    }
  }
  if (hidden.empty()) return std::string(line);
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    if (!hidden[i]) {
      out += line[i++];
      continue;
    }
    out += kMask;
    while (i < line.size() && hidden[i]) ++i;
  }
  return out;
}

}  // namespace orvex::ostool
