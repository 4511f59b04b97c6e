#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "host/context.h"
#include "host/error.h"
#include "host/shell.h"

namespace orvex::ostool {

inline constexpr int kLivenessCheckPeriodSecond = 2;
inline constexpr int kLivenessCheckDefaultTimeoutSecond = 300;

class LivenessChecker {
 public:
  virtual ~LivenessChecker() = default;
  // True when the service started by Serve is up.
  virtual bool LivenessCheck(const Context& ctx) = 0;
};

// Up exactly when `Cmd` ends with status 0 (run by bash with no streams).
class CmdChecker : public LivenessChecker {
 public:
  explicit CmdChecker(std::string cmd) : Cmd{cmd, std::move(cmd)} {}
  explicit CmdChecker(Command cmd) : Cmd(std::move(cmd)) {}
  bool LivenessCheck(const Context& ctx) override;
  Command Cmd;
};

using ShellRunner = std::function<ExecResult(const Context&, std::string_view)>;

// Starts `sh(R, cmd)` in the background and polls `checker` every period until it
// says up (success), the command fails ("context canceled") or the waiting deadline
// passes ("context deadline exceeded"). The command is never stopped by Serve.
// `checker` may be null: success at once. `period` exists for tests.
Error Serve(const Context& ctx, const std::string& cmd, ShellRunner sh, LivenessChecker* checker,
            std::chrono::milliseconds period = std::chrono::seconds(kLivenessCheckPeriodSecond));

namespace detail {
// Writes the current thread's stack trace, cut to its first 2048 bytes, and a
// newline to standard output.
void writeCutTrace();
}  // namespace detail

// Starts f(args...) in a new background thread and returns at once. A failure
// (an exception) inside f is caught: a stack trace cut at 2048 bytes goes to
// standard output and the rest of the process goes on.
template <typename F, typename... Args>
void Gogogo(F&& f, Args&&... args) {
  // A function named directly is always callable; an empty std::function or a
  // null pointer is not.
  if constexpr (!std::is_function_v<std::remove_reference_t<F>> &&
                std::is_constructible_v<bool, const std::decay_t<F>&>) {
    if (!static_cast<bool>(f)) return;  // not callable (an empty function)
  }
  std::thread([fn = std::forward<F>(f), ... a = std::forward<Args>(args)]() mutable {
    try {
      fn(std::move(a)...);
    } catch (...) {
      detail::writeCutTrace();
    }
  }).detach();
}

}  // namespace orvex::ostool
