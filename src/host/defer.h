#pragma once

#include <utility>

namespace orvex::ostool {

// Calls `f` when the scope ends, on every way out of it.
template <typename F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

}  // namespace orvex::ostool
