#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace orvex::timer {

using Clock = std::chrono::steady_clock;

// A stop signal that one thread raises (once) and others wait on.
class StopSignal {
 public:
  void Raise();
  bool Raised() const;
  // Waits until raised or `until` passes; true when raised.
  bool WaitUntil(Clock::time_point until) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// Calls a function at once and then every `resetTime`, counted from the start of
// the previous call, until told to stop.
class RealTimer {
 public:
  explicit RealTimer(Clock::duration resetTime);
  // Re-arms the timer to fire `resetTime` from now.
  void Reset();
  // The time at which the armed timer fires (its firing signal).
  Clock::time_point C() const;
  // Blocks until `stopCh` is raised; calls f at once and at every firing.
  void Until(const std::function<void()>& f, const StopSignal& stopCh);

 private:
  Clock::time_point timer_;
  Clock::duration resetTime_;
};

RealTimer NewRealTimer(Clock::duration resetTime);

}  // namespace orvex::timer
