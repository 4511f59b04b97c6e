/*
 * Sends records through the logger and reads them back from captured standard output and from the
 * log file, which must agree. The fixture sets the program path before log::Setup, because the
 * place of the log directory follows from it. The helper parse turns raw output back into records,
 * and most checks compare levels, callers and messages from there. Further tests cover the level
 * threshold, local time stamps, appending across runs, failing outputs and records from several
 * threads.
 */
#include "host/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/pathtool.h"
#include "testutil.h"

namespace orvex::logtest {
namespace {

namespace fs = std::filesystem;
namespace log = ::orvex::log;
using Clock = std::chrono::system_clock;

// Milliseconds always have three digits, and the zone is either Z or a signed offset of four
// digits without a colon.
const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))");
const std::string kThisFile = std::source_location::current().file_name();

// The path inside the project, not the build machine's.
TEST(LogSource, IsNamedByItsPathInTheProject) { EXPECT_EQ(kThisFile, "tests/unit/host/log_test.cpp"); }

// getline yields no empty part after a final separator, so "a\n" split at line ends is one line
// and not two.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// One parsed record: the four tab-separated elements of its first line and the
// lines of its stack trace.
struct Record {
  std::string time, level, caller, msg;
  std::vector<std::string> trace;
};

// Splits output into records: a line with tabs starts one, the trace lines follow.
std::vector<Record> parse(const std::string& out) {
  std::vector<Record> records;
  for (const std::string& line : split(out, '\n')) {
    const auto fields = split(line, '\t');
    // The location line of a stack frame starts with a tab too, but splits into two fields, so it
    // cannot be taken for a new record. A message with a tab in it would not be recognized either.
    if (fields.size() == 4 && std::regex_match(fields[0], kTime)) {
      records.push_back({fields[0], fields[1], fields[2], fields[3], {}});
    } else if (!records.empty()) {
      records.back().trace.push_back(line);
    } else {
      // Output before the first record belongs to nothing, so it fails the test instead of being
      // dropped.
      ADD_FAILURE() << "stray line: " << line;
    }
  }
  return records;
}

// Points the program path into a fresh temp dir, so the log lands in
// <tmp>/bin/logs; puts TZ back afterwards and leaves the log switched off.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    logDir_ = root_ / "bin/logs";
    logFile_ = logDir_ / "orvex.log";
    pathtool::SetProgramPath((root_ / "bin/orvex-installer").string());
    // Copied into a string at once, since the pointer from getenv may no longer hold after the
    // test calls setenv.
    if (const char* tz = std::getenv("TZ")) tz_ = tz;
  }
  void TearDown() override {
    if (tz_) {
      ::setenv("TZ", tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    // Switch the log off again, with its directory somewhere harmless.
    pathtool::SetProgramPath((root_ / "off/orvex-installer").string());
    EXPECT_FALSE(log::Setup(nullptr));
    pathtool::SetProgramPath("");
  }

  void setup(std::optional<std::string> level) {
    // A null pointer stands for an unset level and differs from an empty string: unset gives the
    // fatal threshold, empty gives info.
    ASSERT_FALSE(log::Setup(level ? &*level : nullptr));
  }

  testutil::TempDir tmp_{"orvex-log-"};
  fs::path root_, logDir_, logFile_;
  std::optional<std::string> tz_;
};

TEST(LogLevel, ThresholdForEachLogLevelValue) {
  struct Case {
    std::optional<std::string> value;
    log::Level want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, log::Fatal}, {"debug", log::Debug}, {"info", log::Info},   {"warn", log::Warn},
      {"error", log::Err},        {"panic", log::Panic}, {"fatal", log::Fatal},
      // Anything else is info: other spellings, the unnamed level, nothing at all.
      {"INFO", log::Info},        {"Error", log::Info},  {"", log::Info},       {"dpanic", log::Info},
      {"warning", log::Info},     {" error", log::Info},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log::ThresholdFor(c.value ? &*c.value : nullptr), c.want) << (c.value ? '"' + *c.value + '"' : "unset");
  }
}

TEST_F(LogTest, ErrorRecordFormatAndStackTrace) {
  setup("error");
  testing::internal::CaptureStdout();
  // Must stay directly above the logging call: the caller field is compared with this number, and
  // a line put between them breaks the test.
  const int line = __LINE__ + 1;
  log::ErrorRecord("install failed: ", Error("boom"), " after ", 3, 4, true, "s");
  const std::string out = testing::internal::GetCapturedStdout();

  const auto records = parse(out);
  ASSERT_EQ(records.size(), 1u) << out;
  const Record& r = records[0];
  EXPECT_EQ(r.level, "ERROR");
  EXPECT_EQ(r.caller, kThisFile + ":" + std::to_string(line));
  // The pieces are joined without separators and a bool is spelled out, so true followed by "s"
  // reads "trues".
  EXPECT_EQ(r.msg, "install failed: boom after 3 4 trues");

  // Innermost first, starting at the caller: function name, then tab and location.
  ASSERT_GE(r.trace.size(), 4u) << out;
  // Each frame takes two lines, a function name and then its location, which is why the count is
  // even and the loop below steps by two.
  ASSERT_EQ(r.trace.size() % 2, 0u) << out;
  EXPECT_NE(r.trace[0].find("TestBody"), std::string::npos) << out;
  EXPECT_EQ(r.trace[1], "\t" + kThisFile + ":" + std::to_string(line)) << out;
  for (size_t i = 0; i < r.trace.size(); i += 2) {
    EXPECT_FALSE(r.trace[i].empty() || r.trace[i][0] == '\t') << out;
    // A question mark is accepted as the line number, for frames whose line could not be found.
    EXPECT_TRUE(std::regex_match(r.trace[i + 1], std::regex(R"(\t.+:(\d+|\?))"))) << r.trace[i + 1];
  }
  EXPECT_EQ(out.back(), '\n');

  // The file gets exactly what standard output got.
  EXPECT_EQ(testutil::ReadFile(logFile_), out);
}

TEST_F(LogTest, InfofRecordHasNoStackTrace) {
  setup("info");
  testing::internal::CaptureStdout();
  const int line = __LINE__ + 1;
  log::Infof("%s is %d%% done", std::string("k8s"), 50);
  const std::string out = testing::internal::GetCapturedStdout();

  const auto fields = split(out, '\t');
  ASSERT_EQ(fields.size(), 4u) << out;
  EXPECT_TRUE(std::regex_match(fields[0], kTime)) << fields[0];
  EXPECT_EQ(fields[1], "INFO");
  EXPECT_EQ(fields[2], kThisFile + ":" + std::to_string(line));
  // The newline is still there because this output was split at tabs only.
  EXPECT_EQ(fields[3], "k8s is 50% done\n");
  EXPECT_EQ(testutil::ReadFile(logFile_), out);
}

TEST_F(LogTest, TimeIsLocalWithItsOffset) {
  struct Case {
    std::string tz, suffix;
    int offsetMinutes;
  };
  // The sign in a POSIX TZ value is reversed: IST-5:30 lies east of UTC and prints +0530, which is
  // 330 minutes, while EST5 lies west and prints -0500.
  const std::vector<Case> cases = {
      {"UTC0", "Z", 0},
      {"IST-5:30", "+0530", 330},
      {"EST5", "-0500", -300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz.c_str(), 1);
    setup("info");
    // Cut to milliseconds like the stamp. Otherwise a record made at 10.0007 s and stamped 10.000
    // would seem older than a start taken at 10.0005 s.
    const auto before = std::chrono::floor<std::chrono::milliseconds>(Clock::now());
    testing::internal::CaptureStdout();
    log::Infof("tick");
    const std::string out = testing::internal::GetCapturedStdout();
    const auto after = Clock::now();

    const std::string stamp = split(out, '\t').at(0);
    ASSERT_TRUE(stamp.ends_with(c.suffix)) << stamp;
    std::tm tm{};
    ASSERT_NE(::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << stamp;
    // timegm reads the local fields as if they were UTC, so the offset is taken off: 12:00 at
    // +0530 becomes 06:30. The date and time fill 19 characters and the point is the next, so the
    // milliseconds start at index 20.
    const auto when = Clock::from_time_t(::timegm(&tm)) - std::chrono::minutes(c.offsetMinutes) +
                      std::chrono::milliseconds(std::stoi(stamp.substr(20, 3)));
    EXPECT_GE(when, before) << stamp;
    EXPECT_LE(when, after) << stamp;
  }
}

TEST_F(LogTest, LevelDecidesWhatIsWritten) {
  struct Case {
    std::optional<std::string> level;
    bool error, info;
  };
  // Which names give which threshold is tabled above; here the threshold gates.
  const std::vector<Case> cases = {
      {"debug", true, true}, {"INFO", true, true},  {"warn", true, false},
      {"error", true, false}, {"panic", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? '"' + *c.level + '"' : "unset");
    // The log appends, so records of the previous case would otherwise be counted again.
    fs::remove_all(logDir_);
    setup(c.level);
    testing::internal::CaptureStdout();
    log::ErrorRecord("an error");
    log::Infof("some %s", "info");
    const std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::string> want;
    if (c.error) want.push_back("ERROR an error");
    if (c.info) want.push_back("INFO some info");
    std::vector<std::string> got, inFile;
    for (const Record& r : parse(out)) got.push_back(r.level + " " + r.msg);
    // At the panic threshold nothing is written and the file may not exist, which counts as an
    // empty log.
    for (const Record& r : parse(fs::exists(logFile_) ? testutil::ReadFile(logFile_) : "")) inFile.push_back(r.level + " " + r.msg);
    EXPECT_EQ(got, want);
    EXPECT_EQ(inFile, want);
  }
}

TEST_F(LogTest, UnsetLevelWritesNothingAndLeavesNoFile) {
  setup(std::nullopt);
  testing::internal::CaptureStdout();
  log::ErrorRecord("not written");
  log::Infof("not %s", "written");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(fs::is_directory(logDir_));
  // Setup makes the directory even for a log that is switched off, but the file waits for a first
  // record.
  EXPECT_FALSE(fs::exists(logFile_));
}

TEST_F(LogTest, LaterRunAppends) {
  fs::create_directories(logDir_);
  std::ofstream(logFile_) << "from an earlier run\n";
  // Calling setup again stands for a new run of the program, and the records already in the file
  // must survive it.
  for (const char* msg : {"first", "second"}) {
    setup("info");
    testing::internal::CaptureStdout();
    log::Infof("%s", msg);
    testing::internal::GetCapturedStdout();
  }
  const auto lines = split(testutil::ReadFile(logFile_), '\n');
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "from an earlier run");
  EXPECT_TRUE(lines[1].ends_with("\tfirst")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("\tsecond")) << lines[2];
}

TEST_F(LogTest, SetupFailsWhenTheLogDirectoryCannotBeMade) {
  std::string info = "info";
  fs::create_directories(root_ / "bin");
  std::ofstream(logDir_) << "a file in the way";
  const Error err = log::Setup(&info);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(logDir_.string()), std::string::npos) << err;

  // The file in the way is now a parent of the wanted directory instead of the directory itself,
  // and that must fail as well.
  pathtool::SetProgramPath((root_ / "bin/logs/sub/orvex-installer").string());
  EXPECT_TRUE(log::Setup(&info));
}

TEST_F(LogTest, FailedWriteIsReportedAndLoggingGoesOn) {
  setup("info");
  // Standard output that cannot take data.
  const int savedOut = ::dup(STDOUT_FILENO);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ::dup2(full, STDOUT_FILENO);
  ::close(full);
  // No check runs until standard output is restored, because googletest prints there and its
  // messages would be lost in /dev/full.
  testing::internal::CaptureStderr();
  log::Infof("kept in the file");
  const std::string err = testing::internal::GetCapturedStderr();
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedOut);

  const auto records = parse(testutil::ReadFile(logFile_));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msg, "kept in the file");
  // The complaint carries the same time as the record it is about, so the two can be matched.
  EXPECT_EQ(err, records[0].time + " log write error: write stdout: No space left on device\n");

  // A log file that cannot be opened: standard output still gets the record.
  fs::remove(logFile_);
  // A directory under the log file's name makes the open fail, while the log directory itself
  // stays usable and setup succeeds.
  fs::create_directory(logFile_);
  setup("info");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log::Infof("kept on stdout");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err2 = testing::internal::GetCapturedStderr();
  const auto outRecords = parse(out);
  ASSERT_EQ(outRecords.size(), 1u) << out;
  EXPECT_EQ(outRecords[0].msg, "kept on stdout");
  EXPECT_EQ(err2, outRecords[0].time + " log write error: open " + logFile_.string() + ": Is a directory\n");
}

TEST_F(LogTest, RecordsFromManyThreadsStayWhole) {
  setup("info");
  constexpr int kThreads = 8, kEach = 200;
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) log::Infof("thread %d record %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = testing::internal::GetCapturedStdout();

  for (const std::string& text : {out, testutil::ReadFile(logFile_)}) {
    std::set<std::string> msgs;
    for (const Record& r : parse(text)) {
      EXPECT_EQ(r.level, "INFO");
      EXPECT_TRUE(r.trace.empty());
      msgs.insert(r.msg);
    }
    // The 8 threads write 200 different messages each, so 1600 must be found in the set. A lost or
    // mangled record lowers that number, and a torn one also shows up as a stray line or as a
    // trace.
    EXPECT_EQ(msgs.size(), static_cast<size_t>(kThreads * kEach));
  }
}

}  // namespace
}  // namespace orvex::logtest
