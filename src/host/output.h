#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "host/error.h"
#include "host/filetool.h"

namespace orvex::output {

// Body formats: the tag, ESC, the line, ESC.
inline constexpr std::string_view kBodyInfo = "%s %c[0;40;32m%s%c[0m";
inline constexpr std::string_view kBodyWarn = "%s %c[0;40;33m%s%c[0m";
inline constexpr std::string_view kBodyError = "%s %c[0;40;31m%s%c[0m";

// Builds the three tags. With colour off (NO_COLOR set) the tags and bodies are
// printed without escapes. Called once at start-up; before that, colour is on.
void Init(bool color);
// The same per stream: standard output's tags (info, warning) and standard
// error's (error).
void Init(bool stdoutColor, bool stderrColor);

// --color as given: none, "auto", "always" or "never".
enum class ColorFlag { Unset, Auto, Always, Never };

// Whether a stream's tags are coloured. --color=never and --color=always say so;
// --color=auto colours a terminal, none when NO_COLOR is set, and any stream when
// CLICOLOR_FORCE=1. Without the flag the tags are coloured on every stream unless
// NO_COLOR is set, as they always were.
bool ColorOn(ColorFlag flag, bool noColor, bool cliColorForce, bool terminal);

// The --color value of a command line (argv[0] first): "--color=X" or "--color X"
// before any "--"; Unset when absent or not one of the three (the parser reports it).
ColorFlag FindColorFlag(int argc, const char* const* argv);

const std::string& headerInfo();
const std::string& headerWarn();
const std::string& headerError();

// The colouring step: carriage returns removed, every non-empty line tagged and
// coloured, the line structure kept.
std::string wrapper(std::string_view header, std::string_view body, std::string_view s);

namespace detail {

template <typename T>
inline constexpr bool is_text_v =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename T>
void append(std::string& out, const T& v) {
  if constexpr (is_text_v<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, Error>) {
    out += v.ok() ? std::string("<nil>") : v.message();
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else {
    out += fmt::format("{}", v);
  }
}

enum Level { kInfo, kWarn, kError };
void emit(Level level, std::string_view text, bool newline);

}  // namespace detail

// The operand join: each operand's default text, a blank only between two
// neighbours of which neither is a text.
template <typename... Args>
std::string Join(const Args&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  [[maybe_unused]] auto one = [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    constexpr bool text = detail::is_text_v<T>;
    if (!first && !text && !prevText) out += ' ';
    detail::append(out, v);
    prevText = text;
    first = false;
  };
  (one(args), ...);
  return out;
}

template <typename... Args>
void Infof(std::string_view format, const Args&... args) {
  detail::emit(detail::kInfo, Sprintf(format, args...), false);
}
template <typename... Args>
void Warnf(std::string_view format, const Args&... args) {
  detail::emit(detail::kWarn, Sprintf(format, args...), false);
}
template <typename... Args>
void Errorf(std::string_view format, const Args&... args) {
  detail::emit(detail::kError, Sprintf(format, args...), false);
}
template <typename... Args>
void Infoln(const Args&... args) {
  detail::emit(detail::kInfo, Join(args...), true);
}
template <typename... Args>
void Warnln(const Args&... args) {
  detail::emit(detail::kWarn, Join(args...), true);
}
template <typename... Args>
void Errorln(const Args&... args) {
  detail::emit(detail::kError, Join(args...), true);
}

// The error's hints (Error::Hint), each on an error line of its own whose text is
// indented by two blanks, under the line that reported the error. Secrets are
// masked and control characters escaped: a hint may quote a child's output. The
// last names the run's transcript, when there is one.
void ErrorHints(const Error& err);

// While one lives, info and warning lines are dropped; error lines still show. A
// plan renders through the tasks, whose own lines would tell of an install.
class QuietLines {
 public:
  QuietLines();
  ~QuietLines();
  QuietLines(const QuietLines&) = delete;
  QuietLines& operator=(const QuietLines&) = delete;
};

// While it lives, whatever is written to standard output goes to standard error,
// so that a document printed after Restore stands alone there. Both the C and the
// C++ streams are flushed at each switch. Inactive (nothing moves) when `active` is
// false or standard output cannot be set aside.
class StdoutToStderr {
 public:
  explicit StdoutToStderr(bool active = true);
  ~StdoutToStderr() { Restore(); }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

  // Puts standard output back; later calls do nothing.
  void Restore();

 private:
  filetool::File saved_;
};

}  // namespace orvex::output
