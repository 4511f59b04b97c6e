#include "host/file_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/sha256.h"
#include "testutil.h"

namespace orvex::ostool {
namespace {

// Fixed seed: the same bytes on every run.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// What Debian's sha256sum says of the file: an independent implementation.
std::string sha256sum(const std::string& path) {
  const std::string cmd = "sha256sum -- '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

// Sizes on both sides of the read size, for a small buffer and the default one;
// every file hashed as its own call and all of them in one parallel call.
TEST(FileHashTest, AgreesWithSha256sumAroundTheBufferBoundaries) {
  testutil::TempDir dir("orvex-hash");
  struct Case {
    size_t bufferSize;
    std::vector<size_t> sizes;
  } cases[] = {
      {4096, {0, 1, 63, 64, 4095, 4096, 4097, 2 * 4096 - 1, 2 * 4096, 2 * 4096 + 1, 5 * 4096 + 7}},
      {HashOptions{}.bufferSize,
       {HashOptions{}.bufferSize - 1, HashOptions{}.bufferSize, HashOptions{}.bufferSize + 1,
        2 * HashOptions{}.bufferSize + 55}},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    for (size_t size : c.sizes) {
      paths.push_back((dir / ("f" + std::to_string(seed))).string());
      testutil::WriteFile(paths.back(), randomBytes(size, seed++));
    }
    HashOptions opts;
    opts.bufferSize = c.bufferSize;
    const std::vector<FileDigest> all = HashFiles(paths, opts);
    ASSERT_EQ(all.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE("size " + std::to_string(c.sizes[i]) + ", buffer " + std::to_string(c.bufferSize));
      const std::string want = sha256sum(paths[i]);
      ASSERT_EQ(want.size(), 64u);
      EXPECT_FALSE(all[i].err) << all[i].err.message();
      EXPECT_EQ(all[i].hex, want);
      const std::vector<FileDigest> one = HashFiles({paths[i]}, opts);
      EXPECT_EQ(one.at(0).hex, want);
    }
  }
}

TEST(FileHashTest, ReportsMissingAndNonRegularFilesInTheirPlaces) {
  testutil::TempDir dir("orvex-hash");
  testutil::WriteFile(dir / "a", "abc");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "d");
  const std::vector<FileDigest> got =
      HashFiles({(dir / "a").string(), (dir / "nope").string(), (dir / "fifo").string(), (dir / "d").string()});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(got[0].err);
  EXPECT_TRUE(got[1].err);
  EXPECT_TRUE(got[1].missing);
  EXPECT_EQ(got[1].err.message(), "No such file or directory");
  // A FIFO without a writer must not block the check.
  EXPECT_EQ(got[2].err.message(), "not a regular file");
  EXPECT_FALSE(got[2].missing);
  EXPECT_EQ(got[3].err.message(), "not a regular file");
  EXPECT_TRUE(got[0].hex.size() == 64 && got[1].hex.empty() && got[2].hex.empty());
}

TEST(FileHashTest, NoMoreThreadsThanCoresOrFiles) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    unsigned asked;
    size_t files;
    unsigned want;
  } cases[] = {
      {0, 1000, cores}, {cores + 5, 1000, cores}, {1, 1000, 1}, {0, 1, 1}, {0, 0, 1},
  };
  for (const Case& c : cases) {
    HashOptions o;
    o.threads = c.asked;
    EXPECT_EQ(HashThreads(o, c.files), c.want) << c.asked << " asked, " << c.files << " files";
  }
}

// Many files on every core at once, with the progress reported on the calling
// thread: each digest lands in its own slot, and the bytes add up. (The thread
// sanitizer build runs this too.)
TEST(FileHashTest, ParallelDigestsLandInTheirSlotsAndProgressAddsUp) {
  testutil::TempDir dir("orvex-hash");
  std::vector<std::string> paths;
  std::vector<std::string> want;
  std::uint64_t total = 0;
  for (unsigned i = 0; i < 40; ++i) {
    const std::string data = randomBytes(1000 + 3000 * (i % 7), 100 + i);
    paths.push_back((dir / ("f" + std::to_string(i))).string());
    testutil::WriteFile(paths.back(), data);
    want.push_back(Sha256Hex(data));
    total += data.size();
  }
  HashOptions opts;
  opts.threads = 8;  // bounded by the cores
  opts.bufferSize = 4096;
  opts.progressEvery = std::chrono::milliseconds(1);
  const std::thread::id caller = std::this_thread::get_id();
  std::uint64_t last = 0, seenTotal = 0;
  bool otherThread = false, backwards = false;
  opts.progress = [&](std::uint64_t done, std::uint64_t all) {
    otherThread = otherThread || std::this_thread::get_id() != caller;
    backwards = backwards || done < last;
    last = done;
    seenTotal = all;
  };
  const std::vector<FileDigest> got = HashFiles(paths, opts);
  ASSERT_EQ(got.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(got[i].hex, want[i]) << paths[i];
  EXPECT_FALSE(otherThread);
  EXPECT_FALSE(backwards);
  EXPECT_EQ(last, total);
  EXPECT_EQ(seenTotal, total);
}

}  // namespace
}  // namespace orvex::ostool
