#pragma once

#include <string>

#include "host/error.h"

namespace orvex::ostool {

// An exclusive flock on `path`, held until the last process of the run ends: the
// descriptor is inherited by every child (not close-on-exec), so a holder killed
// outright keeps the lock while its children run on. The holder's process id is
// written into the file for the next one to name. Makes the file's directory when
// it is missing. When the lock is held, `holder` is the process id of the run that
// took it (0 when unknown) and the error says so, and says when that process has
// ended and only its children still hold the lock.
Error TakeRunLock(const std::string& path, int& holder);

}  // namespace orvex::ostool
