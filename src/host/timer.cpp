#include "host/timer.h"

namespace orvex::timer {

void StopSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool StopSignal::WaitUntil(Clock::time_point until) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [this] { return raised_; });
}

RealTimer::RealTimer(Clock::duration resetTime) : timer_(Clock::now() + resetTime), resetTime_(resetTime) {}

void RealTimer::Reset() { timer_ = Clock::now() + resetTime_; }

Clock::time_point RealTimer::C() const { return timer_; }

// The timer is only a point in time; there is nothing to stop on the way out.
void RealTimer::Until(const std::function<void()>& f, const StopSignal& stopCh) {
  for (;;) {
    if (stopCh.Raised()) return;
    Reset();
    f();
    if (stopCh.WaitUntil(C())) return;
  }
}

RealTimer NewRealTimer(Clock::duration resetTime) { return RealTimer(resetTime); }

}  // namespace orvex::timer
