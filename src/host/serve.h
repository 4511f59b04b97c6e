#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/context.h"
#include "host/error.h"
#include "host/shell.h"

namespace orvex::ostool {

inline constexpr int kLivenessCheckPeriodSecond = 2;
inline constexpr int kLivenessCheckDefaultTimeoutSecond = 300;

// What a wait is for, in the operator's words: its progress and its failure say so.
struct WaitAbout {
  std::string task;               // "mysql"; empty: the wait shows no progress and no hints
  std::string what;               // "login to db-mysql-0"
  std::vector<std::string> next;  // commands to run when it fails
  // Off a terminal, the least time between two "still waiting" lines (tests shorten it).
  std::chrono::milliseconds reportEvery = std::chrono::seconds(30);
};

class LivenessChecker {
 public:
  virtual ~LivenessChecker() = default;
  // True when the service started by Serve is up.
  virtual bool LivenessCheck(const Context& ctx) = 0;
  // What the last check printed, for the progress and the failure's hints.
  virtual std::string LastOutput() const { return {}; }

  WaitAbout about;
};

// Up exactly when `Cmd` ends with status 0 (run by bash with no input; what it
// prints is kept, the last check's only).
class CmdChecker : public LivenessChecker {
 public:
  explicit CmdChecker(std::string cmd) : Cmd{cmd, std::move(cmd)} {}
  explicit CmdChecker(Command cmd) : Cmd(std::move(cmd)) {}
  bool LivenessCheck(const Context& ctx) override;
  std::string LastOutput() const override { return last_; }
  Command Cmd;

 private:
  std::string last_;
};

using ShellRunner = std::function<ExecResult(const Context&, std::string_view)>;

// Starts `sh(R, cmd)` in the background and polls `checker` every period until it
// says up (success), the command fails ("context canceled") or the waiting deadline
// passes ("context deadline exceeded"). The command is never stopped by Serve.
// `checker` may be null: success at once. `period` exists for tests.
// When the checker says what it waits for (`about`), the wait shows its progress:
// on a terminal a live line (status::Set), elsewhere a "still waiting" line at most
// every 30 s; a deadline that passes carries hints (Error::Hint).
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
void StartInBackground(F&& f, Args&&... args) {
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
