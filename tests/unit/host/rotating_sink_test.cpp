/*
 * Checks a log sink that appends records to one file, renames that file to a name with the UTC
 * time once a size limit is reached, and then compresses and prunes the renamed copies. Tests
 * write through the sink, call WaitIdle so that this tidying is over, and compare the directory
 * with what was written. The fixture clears the umask and sets a zone other than UTC, so that
 * modes and names depend on the sink and not on the machine.
 */
#include "host/rotating_sink.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include "capture.h"

#include <algorithm>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace orvex::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Accepts a rotated copy in plain or compressed form. The fields have a fixed width and run from
// year to millisecond, so sorting by name is sorting by time.
const std::regex kRotatedName(R"(orvex-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log(\.gz)?)");

// A fixed-width record, so that file sizes are easy to reason about.
std::string record(int i) {
  std::string r = "record " + std::to_string(i);
  // The number comes before the padding, so records stay distinct: 7 gives "record 7" followed by
  // 41 dots.
  r.resize(49, '.');
  return r;  // 49 bytes, 50 with the line ending
}

std::string gunzip(const fs::path& p) {
  // zlib also reads a file that is not compressed, handing its bytes through, so tests that care
  // about compression check the extension as well. A read error ends the loop like the end of the
  // file does, and the short text then fails the caller's comparison.
  gzFile gz = ::gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<cannot open " + p.string() + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::gzclose(gz);
  return out;
}

class RotatingSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = (dir_ / "orvex.log").string();
    // With no umask, the mode seen on the log file is exactly the one the sink asked for.
    umask_ = ::umask(0);
    // Rotated names are in UTC whatever the local zone is.
    tz_.emplace("TZ", "IST-5:30");
    ::tzset();
  }
  void TearDown() override {
    // TZ is put back first, since tzset only takes over the value it finds at that moment.
    tz_.reset();
    ::tzset();
    ::umask(umask_);
  }

  std::shared_ptr<RotatingSink> makeSink(RotationLimits limits = {}) {
    // The pattern prints the bare message; the formatter adds the line ending, which makes each
    // record 50 bytes.
    auto sink = std::make_shared<RotatingSink>(path_, limits);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    return sink;
  }
  static void write(RotatingSink& sink, const std::string& text) {
    // The sink is called directly because an spdlog logger would catch what it throws, and the
    // test for a failed open needs to see that exception.
    spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info, text);
    sink.log(msg);
  }

  // Rotated files, oldest first.
  std::vector<fs::path> rotated() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (std::regex_match(e.path().filename().string(), kRotatedName)) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Everything written, oldest first: the rotated copies, then the current file.
  std::string everything() const {
    std::string all;
    for (const fs::path& p : rotated()) all += p.extension() == ".gz" ? gunzip(p) : testutil::ReadFile(p);
    return all + testutil::ReadFile(path_);
  }

  testutil::TempDir tmp_{"orvex-rotate-"};
  fs::path dir_;
  std::string path_;
  mode_t umask_ = 0;
  std::optional<testutil::ScopedEnv> tz_;
};

TEST_F(RotatingSinkTest, BackupNamesCarryTheUtcTimeOfRotation) {
  auto sink = makeSink();
  std::tm utc{};
  // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 15;
  utc.tm_hour = 13;
  utc.tm_min = 30;
  // timegm takes the fields as UTC; mktime would apply the fixture's zone and be off by five and a
  // half hours.
  const auto when = Clock::from_time_t(::timegm(&utc)) + 123ms;

  EXPECT_EQ(sink->BackupName(when), "orvex-2026-12-15T13-30-00.123.log");
  EXPECT_EQ(sink->BackupTime("orvex-2026-12-15T13-30-00.123.log"), when);
  // 123 ms + 4877 ms = 5000 ms, so the seconds go to 05 and the milliseconds are padded to 000.
  EXPECT_EQ(sink->BackupName(when + 4877ms), "orvex-2026-12-15T13-30-05.000.log");

  // The compressed name is refused too: callers strip ".gz" before asking for the time.
  for (const char* notOurs : {"orvex.log", "orvex-2026-12-15T13-30-00.123.log.gz", "orvex-2026-13-15T13-30-00.123.log",
                              "orvex-2026-12-15T13:30:00.123.log", "other-2026-12-15T13-30-00.123.log",
                              "orvex-2026-12-15T13-30-00.123.txt", "orvex-2026-12-15T13-30-00.1234.log"}) {
    EXPECT_FALSE(sink->BackupTime(notOurs)) << notOurs;
  }
}

TEST_F(RotatingSinkTest, FileIsOpenedOnTheFirstRecordAndAppendedTo) {
  {
    auto sink = makeSink();
    // Creating a sink must not touch the disk, not even after a wait.
    sink->WaitIdle();
    EXPECT_FALSE(fs::exists(path_));

    write(*sink, "first");
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(testutil::ReadFile(path_), "first\n");
  }
  // The first sink is gone by now, so this one has to open an existing file and keep its content.
  auto again = makeSink();
  write(*again, "second");
  EXPECT_EQ(testutil::ReadFile(path_), "first\nsecond\n");
}

TEST_F(RotatingSinkTest, RotationCompressesAndLosesNothing) {
  // Names carry whole milliseconds; without rounding down, a rotation in this same millisecond
  // would seem to come before the start.
  const auto before = std::chrono::floor<std::chrono::milliseconds>(Clock::now());
  // Zero for age and count means no limit, so no backup is pruned and the whole text can be
  // compared.
  auto sink = makeSink({.maxSize = 500, .maxAge = 0h, .maxBackups = 0});
  std::string want;
  for (int i = 0; i < 95; ++i) {
    write(*sink, record(i));
    want += record(i) + "\n";
  }
  sink->WaitIdle();
  const auto after = Clock::now();

  // 50-byte records, 10 to a file: nine rotations, five records in the current file.
  const auto files = rotated();
  ASSERT_EQ(files.size(), 9u);
  for (const fs::path& p : files) {
    EXPECT_EQ(p.extension(), ".gz") << p;
    EXPECT_EQ(gunzip(p).size(), 500u) << p;
    // Rotations in the same millisecond take the next free one, so allow for that.
    const auto when = sink->BackupTime(p.stem().string());
    ASSERT_TRUE(when) << p;
    EXPECT_GE(*when, before) << p;
    EXPECT_LE(*when, after + 20ms) << p;
  }
  EXPECT_EQ(fs::file_size(path_), 250u);
  EXPECT_EQ(everything(), want);
}

TEST_F(RotatingSinkTest, RecordLargerThanTheLimitIsKept) {
  auto sink = makeSink({.maxSize = 100, .maxAge = 0h, .maxBackups = 0});
  const std::string big(300, 'x');
  write(*sink, "small");
  // 6 bytes are in the file and 301 more would pass the limit of 100, so the file is rotated first
  // and the big record goes whole into a new one. The next record rotates again, which makes two
  // backups.
  write(*sink, big);
  write(*sink, "after");
  sink->WaitIdle();
  EXPECT_EQ(rotated().size(), 2u);
  EXPECT_EQ(everything(), "small\n" + big + "\nafter\n");
}

TEST_F(RotatingSinkTest, OnlyTheNewestBackupsAreKept) {
  auto sink = makeSink({.maxSize = 500, .maxAge = 0h, .maxBackups = 3});
  std::string newest;
  for (int i = 0; i < 95; ++i) {
    write(*sink, record(i));
    // Nine rotations of ten records each leave 90 to 94 in the current file. The three newest
    // backups hold 60 to 89, so everything before 60 is pruned.
    if (i >= 60) newest += record(i) + "\n";
  }
  sink->WaitIdle();
  EXPECT_EQ(rotated().size(), 3u);
  EXPECT_EQ(everything(), newest);
}

// Rotations come faster than the clock's milliseconds, and pruning frees the names
// of the backups it removes: a later backup must never take such an older name, or
// it would pass for the oldest and be the one removed.
TEST_F(RotatingSinkTest, TheNewestBackupIsKeptWhenRotationsOutrunTheClock) {
  auto sink = makeSink({.maxSize = 100, .maxAge = 0h, .maxBackups = 1});
  write(*sink, record(0));
  write(*sink, record(1));
  for (int i = 1; i < 300; ++i) {
    write(*sink, record(2 * i));  // rotates: two records fill a file
    write(*sink, record(2 * i + 1));
    sink->WaitIdle();
    const std::vector<fs::path> kept = rotated();
    ASSERT_EQ(kept.size(), 1u) << "after rotation " << i;
    const std::string text = kept[0].extension() == ".gz" ? gunzip(kept[0]) : testutil::ReadFile(kept[0]);
    // Record 2i starts a new file, so the newest backup holds the two before it: after rotation 1,
    // records 0 and 1.
    ASSERT_EQ(text, record(2 * i - 2) + "\n" + record(2 * i - 1) + "\n") << "after rotation " << i;
  }
}

TEST_F(RotatingSinkTest, OldBackupsAreRemovedByTheTimeInTheirName) {
  // Only lends its naming function. It never writes, so it neither opens the log nor tidies the
  // files placed below.
  auto probe = makeSink();
  const auto now = Clock::now();
  auto place = [&](Clock::duration age, bool gz, const std::string& text) {
    fs::path p = dir_ / (probe->BackupName(now - age) + (gz ? ".gz" : ""));
    if (gz) {
      gzFile f = ::gzopen(p.c_str(), "wb");
      ::gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
      ::gzclose(f);
    } else {
      std::ofstream(p) << text;
    }
    return p;
  };
  // Default limits apply here, and these ages lie on both sides of the age limit: eight days, and
  // seven days and a minute, are too old, while six days and one day are kept.
  const fs::path oldGz = place(8 * 24h, true, "old\n");
  const fs::path oldPlain = place(7 * 24h + 1min, false, "old too\n");
  const fs::path youngGz = place(6 * 24h, true, "young\n");
  const fs::path youngPlain = place(24h, false, "left uncompressed\n");
  // Not rotated copies of this file: never touched.
  const std::vector<fs::path> foreign = {dir_ / "orvex.log.bak", dir_ / "orvex-notatime.log",
                                         dir_ / ("other-" + probe->BackupName(now - 30 * 24h).substr(6))};
  // The third name has a valid time 30 days back but another prefix: substr(6) cuts off "orvex-".
  // Age alone must not get it removed.
  for (const fs::path& p : foreign) std::ofstream(p) << "keep\n";
  // Touching the files' times must not matter: the name decides.
  fs::last_write_time(youngGz, fs::file_time_type::clock::now() - 30 * 24h);

  auto sink = makeSink();
  write(*sink, "now");  // the first record also tidies up after earlier runs
  sink->WaitIdle();

  EXPECT_FALSE(fs::exists(oldGz));
  EXPECT_FALSE(fs::exists(oldPlain));
  EXPECT_EQ(gunzip(youngGz), "young\n");
  EXPECT_FALSE(fs::exists(youngPlain));
  // Compression replaces the plain file: the same name with ".gz" added holds its text, and the
  // original is gone.
  EXPECT_EQ(gunzip(youngPlain.string() + ".gz"), "left uncompressed\n");
  for (const fs::path& p : foreign) EXPECT_EQ(testutil::ReadFile(p), "keep\n") << p;
}

TEST_F(RotatingSinkTest, ConcurrentWritersLoseNothingAcrossRotations) {
  auto sink = makeSink({.maxSize = 2000, .maxAge = 0h, .maxBackups = 0});
  constexpr int kThreads = 6, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. Each thread has its
    // own range of numbers, so the 1800 records are all different.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) write(*sink, record(t * kEach + i));
    });
  }
  for (auto& th : threads) th.join();
  sink->WaitIdle();

  std::set<std::string> seen;
  std::istringstream all(everything());
  for (std::string line; std::getline(all, line);) {
    // A record torn or mixed with another would show up as an unknown line, which breaks the count
    // or leaves an expected record missing below.
    EXPECT_TRUE(seen.insert(line).second) << "duplicate: " << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  for (int i = 0; i < kThreads * kEach; ++i) EXPECT_TRUE(seen.count(record(i))) << i;
  // 1800 records of 50 bytes are 90000 bytes, or 45 files of 2000, of which the last is still the
  // current one.
  EXPECT_GT(rotated().size(), 40u);
}

TEST_F(RotatingSinkTest, FileRemovedUnderTheSinkIsStartedAgainAtTheLimit) {
  auto sink = makeSink({.maxSize = 500, .maxAge = 0h, .maxBackups = 0});
  for (int i = 0; i < 5; ++i) write(*sink, record(i));
  fs::remove(path_);
  // The sink still holds the removed file open, so 5 to 9 go there and bring it to 500 bytes.
  // Record 10 reaches the limit, finds nothing to rename and starts a new file; 0 to 9 are gone
  // with the old one.
  for (int i = 5; i < 15; ++i) write(*sink, record(i));  // 5..9 fill the removed file
  sink->WaitIdle();

  EXPECT_TRUE(rotated().empty());
  std::string want;
  for (int i = 10; i < 15; ++i) want += record(i) + "\n";
  EXPECT_EQ(testutil::ReadFile(path_), want);
}

// Two runs writing the same log both find the rotated files an earlier run left
// uncompressed: each file is compressed once, whole, and neither says a word.
TEST_F(RotatingSinkTest, TwoWritersMillingTheSameBackupsPrintNothing) {
  // Redirects descriptor 2 itself, so output that bypasses the C++ streams is caught as well.
  testutil::FdRedirect err{2, dir_ / "stderr"};
  const auto now = Clock::now();
  for (int round = 0; round < 3; ++round) {
    std::map<fs::path, std::string> backups;
    auto namer = makeSink();
    for (int i = 0; i < 12; ++i) {
      // Names are a second apart within a round and an hour apart between rounds, so none repeats.
      const fs::path p = dir_ / namer->BackupName(now - std::chrono::hours(1 + round) - std::chrono::seconds(i));
      std::string text;
      // 256 KiB takes 5243 records, fewer than the 10000 numbers set aside for each file, so no
      // two files of a round share a record and mixed-up content would be noticed.
      for (int line = 0; text.size() < (256u << 10); ++line) text += record(round * 100000 + i * 10000 + line) + "\n";
      std::ofstream(p) << text;
      backups[p] = text;
    }
    auto first = makeSink();
    auto second = makeSink();
    // The first record of each sink sets off its tidying, so both go for the same twelve files at
    // about the same time.
    std::thread a([&] { write(*first, "a"); });
    std::thread b([&] { write(*second, "b"); });
    a.join();
    b.join();
    first->WaitIdle();
    second->WaitIdle();

    for (const auto& [p, text] : backups) {
      EXPECT_FALSE(fs::exists(p)) << p;
      // Compared inside EXPECT_TRUE so that a failure does not print two texts of 256 KiB.
      EXPECT_TRUE(gunzip(p.string() + ".gz") == text) << p;
      fs::remove(p.string() + ".gz");  // the next round's stay within the count kept
    }
  }
  // Stderr is put back before the last check, so that a failure message does not end up in the
  // captured file.
  err.restore();
  EXPECT_EQ(err.text(), "");
}

TEST_F(RotatingSinkTest, FailedOpenIsThrownAsAnSpdlogError) {
  // Has to be changed before makeSink, which hands the path to the sink. The missing parent
  // directory is not created, and the error surfaces at the first record rather than at
  // construction.
  path_ = (dir_ / "missing/orvex.log").string();
  auto sink = makeSink();
  try {
    write(*sink, "lost");
    FAIL() << "no error";
  } catch (const spdlog::spdlog_ex& e) {
    EXPECT_EQ(std::string(e.what()), "open " + path_ + ": No such file or directory");
  }
}

}  // namespace
}  // namespace orvex::log
