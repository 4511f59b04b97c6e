/*
 * Turns collected texts into members of a tar.gz: Add masks and shortens a text, put records its
 * size and digest and writes it, and Finish appends the two closing lists. The first write error
 * is kept in err_ and makes later puts do nothing, so callers can go on adding and look at the
 * result of Finish alone.
 */
#include "cmd/bundle_archive.h"

#include <algorithm>

#include "cmd/bundle_masking.h"
#include "host/secrets.h"
#include "host/sha256.h"

namespace orvex::cmd {

std::string SafeName(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    // Works byte by byte: "a/b" gives "a_b", and a two-byte UTF-8 letter gives two underscores.
    out += plain ? c : '_';
  }
  if (out.empty() || out == "." || out == "..") return "_";
  if (out.size() > 80) out.resize(80);
  return out;
}

void BundleArchive::Add(const std::string& name, std::string_view text, long long skippedBefore) {
  // Masking precedes the cut, which could otherwise split a secret so that its rest no longer
  // matches.
  std::string masked = ostool::MaskedWith(text, forms_);
  std::size_t dropped = 0;
  if (skippedBefore > 0) {
    // A tail of a longer file: its first bytes may hold the end of a secret
    // whose start was left out, and go with the rest.
    dropped = std::min(masked.size(), longestForm());
    masked.erase(0, dropped);
  }
  std::size_t cut = 0;
  // The text is masked already, so no forms are passed and only the cut is made.
  std::string data = MaskAndCut(masked, {}, kBundleMemberLimit, cut);
  // With 1000 bytes skipped, 40 dropped and 10 over the limit, the note says 1050.
  cut += dropped + static_cast<std::size_t>(skippedBefore);
  if (cut > 0) Note(Sprintf("%s: cut to its last %d bytes (%d bytes before them left out)", name, data.size(), cut));
  put(name, data);
}

void BundleArchive::put(const std::string& name, const std::string& data) {
  if (err_) return;
  manifest_ += Sprintf("%d %s %s\n", data.size(), ostool::Sha256Hex(data), name);
  err_ = tar_.Add(top_ + "/" + name, data, mtime_);
}

void BundleArchive::NotInTime(const std::string& name) { notInTime_.push_back(name); }

void BundleArchive::Note(const std::string& line) { notes_.push_back(ostool::MaskedWith(line, forms_)); }

Error BundleArchive::Finish() {
  std::string notes = notes_.empty() ? std::string("nothing was left out\n") : std::string();
  for (const std::string& n : notes_) notes += n + "\n";
  put("NOTES", notes);
  // NOTES is in the list by now; put adds MANIFEST's own line to manifest_ and not to this copy,
  // so MANIFEST does not list itself.
  std::string manifest = manifest_;
  for (const std::string& n : notInTime_) manifest += "# not collected in time: " + n + "\n";
  put("MANIFEST", manifest);
  if (err_) {
    tar_.Abandon();
    return err_;
  }
  return tar_.Close();
}

std::size_t BundleArchive::longestForm() const {
  std::size_t n = 0;
  for (const std::string& f : forms_) n = std::max(n, f.size());
  return n;
}

}  // namespace orvex::cmd
