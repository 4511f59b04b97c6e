#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvex {

// The one error type of the program. A default-made Error means success; a failed
// one carries its message text (which may itself be empty). One that is returned
// is looked at: to drop it is said with (void).
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  // Lines that say what was waited for, what the failing command printed and what
  // to run next; the run shows them indented under the error's own line. They are
  // no part of the error's identity.
  Error& Hint(std::string line) & {
    hints_.push_back(std::move(line));
    return *this;
  }
  Error&& Hint(std::string line) && { return std::move(Hint(std::move(line))); }
  const std::vector<std::string>& hints() const { return hints_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_;
  }
  friend std::ostream& operator<<(std::ostream& os, const Error& e);

 private:
  bool failed_ = false;
  std::string message_;
  std::vector<std::string> hints_;
};

// An error whose message is `format` filled printf-style; "%s" of an Error prints its message.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args);

}  // namespace orvex

template <>
struct fmt::formatter<orvex::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvex::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? std::string_view("<nil>") : std::string_view(e.message()), ctx);
  }
};

#include <fmt/printf.h>

namespace orvex {

// printf-style "%s" of an Error prints its message; other arguments pass unchanged.
template <typename T>
decltype(auto) PrintfArg(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return v.ok() ? std::string("<nil>") : v.message();
  } else {
    return (v);
  }
}

// fmt::sprintf with Error arguments printed as their messages.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return fmt::sprintf(format, PrintfArg(args)...);
}

}  // namespace orvex

template <typename... Args>
orvex::Error orvex::Errorf(std::string_view format, const Args&... args) {
  return Error(Sprintf(format, args...));
}
