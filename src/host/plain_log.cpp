#include "host/plain_log.h"

#include <ctime>
#include <mutex>
#include <string>

#include "host/exit.h"
#include "host/status_line.h"
#include "host/transcript.h"

namespace orvex::ostool {

void PlainLog(std::string_view line) {
  if (ExitingElsewhere()) return;
  static std::mutex mu;
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(n + line.size() + 1);
  out.append(stamp, n);
  out += line;
  if (out.back() != '\n') out += '\n';
  std::lock_guard lock(mu);
  transcript::Add("stderr", out);
  // A check repeated while the terminal's live line shows its count is not echoed again.
  if (status::Folds(line)) return;
  (void)status::Write(2, out, "stderr");
}

}  // namespace orvex::ostool
