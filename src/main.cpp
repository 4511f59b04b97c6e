#include <unistd.h>

#include "cmd/command_tree.h"
#include "cmd/startup.h"
#include "host/filetool.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream would otherwise be the
  // next file opened (the run lock, a log) and receive the console's text.
  if (!orvex::filetool::OpenClosedStandardStreams()) ::_exit(2);
  orvex::cmd::Startup(argc, argv);
  orvex::cmd::Execute(argc, argv);
}
