#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::ostool {

struct TraceFrame {
  std::string function;  // "??" when unknown
  std::string location;  // file:line, "??:0" when unknown
};

// The calling thread's stack, innermost frame first, starting at the caller of
// CurrentStack. Inlined calls are frames of their own.
std::vector<TraceFrame> CurrentStack();

// Resolves code addresses of this process: one addr2line per loaded object, with
// addresses relative to where the object is loaded (a position-independent program
// means nothing to addr2line otherwise), all started through the child registry.
// An address without line data is named by the exported function that holds it.
std::vector<TraceFrame> Symbolize(const std::vector<uintptr_t>& pcs);

}  // namespace orvex::ostool
