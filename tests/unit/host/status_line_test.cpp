#include "host/status_line.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::ostool::status {
namespace {

TEST(StatusLineFit, CutsToTheColumnsAndMarksTheCut) {
  struct Case {
    std::string text;
    std::size_t columns;
    std::string want;
  } cases[] = {
      {"mysql: waiting", 0, "mysql: waiting"},  // width unknown: whole
      {"mysql: waiting", 14, "mysql: waiting"},
      {"mysql: waiting", 13, "mysql: wai..."},
      {"mysql: waiting", 4, "m..."},
      {"mysql: waiting", 3, "..."},
      {"mysql: waiting", 2, "my"},
      {"", 5, ""},
      // Two columns a character: 无法连接k8s is 11 columns.
      {"无法连接k8s", 11, "无法连接k8s"},
      {"无法连接k8s", 10, "无法连..."},
      {"无法连接k8s", 8, "无法..."},
      {"无法连接k8s", 7, "无法..."},
      // A character is never split, a stray byte is a column of its own.
      {"é\xff", 2, "é\xff"},
      {"ééééé", 4, "é..."},
  };
  for (const Case& c : cases) EXPECT_EQ(Fit(c.text, c.columns), c.want) << c.text << " in " << c.columns;
}

TEST(StatusLineFit, NeverWiderThanAsked) {
  const std::string text = "| mysql: waiting for a login to db-mysql-0, check 2 failed (ERROR 2003 (HY000): 无法连接";
  for (std::size_t cols = 3; cols < 120; ++cols) {
    const std::string fitted = Fit(text, cols);
    std::size_t width = 0;
    for (std::size_t i = 0; i < fitted.size(); ++i) {
      const auto b = static_cast<unsigned char>(fitted[i]);
      if ((b & 0xC0) == 0x80) continue;
      width += b >= 0xE0 ? 2 : 1;  // the only multi-byte characters here are wide
    }
    EXPECT_LE(width, cols) << fitted;
  }
}

}  // namespace
}  // namespace orvex::ostool::status
