#include "host/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace orvex::ostool {
namespace detail {

// A deadline is not watched by a timer: whoever looks at the state after it has
// passed records the end (latch), and waiters sleep no longer than the deadline.
// A child's deadline is never later than its parent's, so it needs nothing from
// the parent to end on time.
struct ContextState {
  using Clock = Context::Clock;

  std::mutex mu;
  std::condition_variable cv;
  bool canEnd = false;
  std::optional<Clock::time_point> deadline;
  const char* err = nullptr;  // kCanceled or kDeadlineExceeded once ended
  std::shared_ptr<ContextState> parent;
  std::vector<std::weak_ptr<ContextState>> children;

  void latchLocked(Clock::time_point now) {
    if (!err && deadline && now >= *deadline) err = kDeadlineExceeded;
  }
};

}  // namespace detail

namespace {

using detail::ContextState;
using Clock = Context::Clock;

void cancelState(const std::shared_ptr<ContextState>& s, const char* err) {
  std::vector<std::weak_ptr<ContextState>> children;
  {
    std::lock_guard lock(s->mu);
    s->latchLocked(Clock::now());
    if (s->err) return;  // already ended; its children were told then or end by deadline
    s->err = err;
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) cancelState(c, err);
  }
}

void removeFromParent(const std::shared_ptr<ContextState>& s) {
  if (!s->parent) return;
  std::lock_guard lock(s->parent->mu);
  auto& v = s->parent->children;
  std::erase_if(v, [&](const std::weak_ptr<ContextState>& w) {
    auto c = w.lock();
    return !c || c == s;
  });
}

}  // namespace

namespace {

const std::shared_ptr<ContextState>& backgroundState() {
  // Never destroyed: a background thread may still hold it while the process exits.
  static const auto* state = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
  return *state;
}

}  // namespace

Context Context::Background() { return Context(backgroundState()); }

void Interrupt() { cancelState(backgroundState(), kCanceled); }

void ArmInterrupt() { backgroundState()->canEnd = true; }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  state_->latchLocked(Clock::now());
  return state_->err != nullptr;
}

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  state_->latchLocked(Clock::now());
  return state_->err ? Error(state_->err) : Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (!state_) return false;
  std::unique_lock lock(state_->mu);
  for (;;) {
    auto now = Clock::now();
    state_->latchLocked(now);
    if (state_->err) return true;
    if (now >= until) return false;
    auto wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    state_->cv.wait_until(lock, wake);
  }
}

void Context::Wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  for (;;) {
    state_->latchLocked(Clock::now());
    if (state_->err) return;
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

bool Context::CanEnd() const { return state_ && state_->canEnd; }

namespace {

// A child of `parent` ending no later than `deadline` (when given).
std::pair<std::shared_ptr<ContextState>, CancelFunc> makeChild(
    const std::shared_ptr<ContextState>& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<ContextState>();
  s->canEnd = true;
  s->deadline = deadline;
  {
    // Children of the background context are linked too: an interruption ends them.
    std::lock_guard lock(parent->mu);
    parent->latchLocked(Clock::now());
    if (parent->deadline && (!s->deadline || *parent->deadline < *s->deadline)) {
      s->deadline = parent->deadline;
    }
    if (parent->err) {
      s->err = parent->err;
    } else {
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(s);
      s->parent = parent;
    }
  }
  s->latchLocked(Clock::now());  // not shared yet
  CancelFunc cancel = [s] {
    cancelState(s, kCanceled);
    removeFromParent(s);
  };
  return {std::move(s), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  if (!parent.state_) return {Context(), [] {}};
  auto [s, cancel] = makeChild(parent.state_, std::nullopt);
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  if (!parent.state_) return {Context(), [] {}};
  auto [s, cancel] = makeChild(parent.state_, deadline);
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  auto now = Context::Clock::now();
  auto room = Context::Clock::time_point::max() - now;
  return WithDeadline(parent, timeout >= room ? Context::Clock::time_point::max() : now + timeout);
}

}  // namespace orvex::ostool
