#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/error.h"
#include "host/tar_gz.h"

// The support bundle's archive: its members, masked and bounded, under one top
// directory, with NOTES (what was left out or cut) and MANIFEST (size and SHA-256
// of every member) last.
namespace orvex::cmd {

// The largest member; a longer one keeps its last this many bytes.
inline constexpr std::size_t kBundleMemberLimit = std::size_t{20} << 20;

// A name from the cluster or a directory as one element of a member's path.
std::string SafeName(std::string_view s);

class BundleArchive {
 public:
  // `top`: the directory every member lies in; `forms`: the secrets to mask, as
  // SecretForms gives them.
  BundleArchive(std::string top, std::vector<std::string> forms) : top_(std::move(top)), forms_(std::move(forms)) {}

  // Masked and bounded; kept in memory until the archive is written.
  // `skippedBefore`: how many bytes of a longer file came before `text`.
  void Add(const std::string& name, std::string_view text, long long skippedBefore = 0);

  // A line for NOTES, masked.
  void Note(const std::string& line);
  const std::vector<std::string>& Notes() const { return notes_; }

  // Every member, then NOTES and MANIFEST, into `tar`, which is closed (or, on an
  // error, abandoned).
  Error Write(ostool::TarGzWriter& tar, std::time_t mtime);

 private:
  std::size_t longestForm() const;

  std::string top_;
  std::vector<std::string> forms_;
  std::vector<std::pair<std::string, std::string>> members_;
  std::vector<std::string> notes_;
};

}  // namespace orvex::cmd
