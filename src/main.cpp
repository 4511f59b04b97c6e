#include "cmd/command_tree.h"
#include "cmd/startup.h"

int main(int argc, char** argv) {
  orvex::cmd::Startup(argc > 0 ? argv[0] : "");
  orvex::cmd::Execute(argc, argv);
}
