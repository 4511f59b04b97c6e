#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "host/error.h"

namespace orvex::ostool {

namespace detail {
struct ContextState;
}

// A cancellation token that may carry a deadline. An ended context reports
// "context canceled" or "context deadline exceeded"; a context ends when its parent
// ends. A default-made Context is nil: runners refuse it.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  static Context Background();

  bool IsNil() const { return !state_; }
  // The context has ended (cancelled, its deadline passed, or its parent ended).
  bool Done() const;
  // Empty while the context runs; "context canceled" or "context deadline exceeded" after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Waits until the context ends or `until` passes; true when it has ended.
  bool WaitUntil(Clock::time_point until) const;
  // Waits until the context ends; never returns for one that cannot end.
  void Wait() const;
  // False for the background context until signal handling arms it
  // (ArmInterrupt): a command run on a context that cannot end needs no watcher.
  bool CanEnd() const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void()>;

// A child that ends when `cancel` is called or the parent ends. Calling cancel
// again has no further effect. The child of a nil context is nil.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or the parent's, when that is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// Ends the background context, and with it every context made from it, with
// "context canceled": the process has been interrupted. Never undone.
void Interrupt();
// At start-up, before any other thread: from now on the background context can
// end (Interrupt), so what runs on it watches for that.
void ArmInterrupt();

inline constexpr const char* kCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace orvex::ostool
