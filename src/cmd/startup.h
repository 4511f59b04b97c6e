#pragma once

namespace orvex::cmd {

// Everything that runs before the command line is read: the environment snapshot
// and key table, the scratch directory, the log, the console tags and the runner
// registry. Ends the process with status 2 when the scratch directory is unsafe or
// the log directory cannot be made.
void Startup(int argc, const char* const* argv);

}  // namespace orvex::cmd
