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
  // SecretForms gives them; every member goes into `tar` as it is added.
  BundleArchive(std::string top, std::vector<std::string> forms, ostool::TarGzWriter& tar, std::time_t mtime)
      : top_(std::move(top)), forms_(std::move(forms)), tar_(tar), mtime_(mtime) {}

  // Masked and bounded, then written at once: only its name, size and digest are
  // kept. `skippedBefore`: how many bytes of a longer file came before `text`.
  void Add(const std::string& name, std::string_view text, long long skippedBefore = 0);

  // A line for NOTES, masked.
  void Note(const std::string& line);
  const std::vector<std::string>& Notes() const { return notes_; }

  // A member that was not collected in the time the bundle had; MANIFEST names it.
  void NotInTime(const std::string& name);

  // NOTES and MANIFEST, then `tar` is closed (or, on an error, abandoned). The
  // first error of an Add is returned here.
  Error Finish();

 private:
  std::size_t longestForm() const;
  void put(const std::string& name, const std::string& data);

  std::string top_;
  std::vector<std::string> forms_;
  ostool::TarGzWriter& tar_;
  std::time_t mtime_;
  std::string manifest_ = "# size sha256 name\n";
  std::vector<std::string> notInTime_;
  std::vector<std::string> notes_;
  Error err_;
};

}  // namespace orvex::cmd
