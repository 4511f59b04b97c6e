#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"

// The run's transcript: every line the run shows and everything its children
// print, each line with its time and source and every secret masked, in one
// owner-only file. Until Open succeeds nothing is written and Active is false.
namespace orvex::ostool::transcript {

// Starts the transcript at `path`, a new file (0600, never over an existing one or
// through a link), headed by `header`.
[[nodiscard]] Error Open(const std::string& path, std::string_view header);
bool Active();
// The open transcript's path; empty when there is none.
std::string Path();
// Values hidden besides the registered secrets: the run's secrets in every form
// they may be printed in.
void AddSecrets(const std::vector<std::string>& forms);
// Writes `text` from `source` ("stdout", "stderr", "child 42 stderr"): one
// transcript line per line of text, a last line without its newline included.
void Add(std::string_view source, std::string_view text);
// The size a transcript may reach; what would pass it is left out, and one last
// line says the transcript was cut there.
inline constexpr std::size_t kDefaultSizeLimit = 64u << 20;
void SetSizeLimit(std::size_t bytes);
// The write that failed, when one did: the file lacks everything from there on.
Error Lost();
// Whether the size limit cut the transcript short.
bool Cut();
// Removes the file: the run keeps nothing. Nothing more is written.
void Discard();

// One stream of a child: its output arrives in pieces that need not end at a line
// end, so a line is written once it is whole (or the stream ends), never in halves
// that a secret could straddle.
class Stream {
 public:
  explicit Stream(std::string source) : source_(std::move(source)) {}
  void Add(std::string_view chunk);
  // Its unfinished line waits (a prompt), or grew too long: what of it cannot be
  // the start of a secret is written; the rest is held for what follows.
  void Release();
  // The stream ended: its unfinished line is written as it stands.
  void Flush();
  // Whether some of the unfinished line could be released.
  bool Holding() const { return pending_.size() > held_; }

 private:
  std::string source_;
  std::string pending_;
  std::size_t held_ = 0;  // the tail Release kept back, until more comes
};

// `line` as a reader of the file wants it: colour and cursor sequences gone, a
// carriage return starting the line over (what a terminal would have shown).
std::string Plain(std::string_view line);

}  // namespace orvex::ostool::transcript
