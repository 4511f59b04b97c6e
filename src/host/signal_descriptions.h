#pragma once

namespace orvex::ostool {

// How a death by signal `sig` is reported ("killed", "terminated"); null for a
// signal without a name.
const char* SignalDescription(int sig);

}  // namespace orvex::ostool
