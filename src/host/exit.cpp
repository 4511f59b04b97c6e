#include "host/exit.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace orvex::ostool {

void Exit(int status) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace orvex::ostool
