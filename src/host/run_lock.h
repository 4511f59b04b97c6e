#pragma once

#include <string>

#include "host/error.h"

namespace orvex::ostool {

// An exclusive flock on `path`, held until the process ends: the descriptor is
// close-on-exec, so no child keeps the lock after the holder is gone. The holder's
// process id is written into the file for the next one to name. Makes the file's
// directory when it is missing. When another process holds the lock, `holder` is
// its process id (0 when unknown) and the error says so.
Error TakeRunLock(const std::string& path, int& holder);

}  // namespace orvex::ostool
