/*
 * Checks the ustar header and the gzip archive by reading raw bytes at fixed offsets, without a
 * tar reader. A writer is used in the order Create, Add for each member, then Close to finish or
 * Abandon to discard. The error results convert to true on failure, so ASSERT_FALSE here means
 * that a step succeeded.
 */
#include "host/tar_gz.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"

namespace orvex::ostool {
namespace {

std::string gunzip(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  EXPECT_NE(gz, nullptr);
  std::string out;
  char buf[4096];
  // gzread gives 0 at the end and -1 on an error; both stop the loop, so a damaged stream shows up
  // as short output.
  for (int n; (n = ::gzread(gz, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::gzclose(gz);
  return out;
}

unsigned long long octalField(const std::string& h, std::size_t at, std::size_t width) {
  // Cutting out the field first keeps strtoull from running on into the digits of the next one.
  return std::strtoull(h.substr(at, width).c_str(), nullptr, 8);
}

TEST(UstarHeader, FieldsChecksumAndLongNames) {
  struct Case {
    std::string name;
    bool ok;
    std::string wantName, wantPrefix;
  };
  // With a 90-byte file name this makes 211 bytes, over the 100 the name field holds. The split
  // falls at the slash, which is stored in neither field; the prefix has room for 155 bytes, so
  // 160 fails.
  const std::string dir(120, 'd');
  const std::vector<Case> cases = {
      {"bundle/MANIFEST", true, "bundle/MANIFEST", ""},
      {dir + "/" + std::string(90, 'f'), true, std::string(90, 'f'), dir},
      {std::string(101, 'x'), false, "", ""},                    // no slash to split at
      {"a/" + std::string(101, 'x'), false, "", ""},              // the last part alone is too long
      {std::string(160, 'p') + "/name", false, "", ""},           // the prefix is too long
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    auto [h, err] = UstarHeader(c.name, 1234, 1700000000);
    ASSERT_EQ(!err, c.ok) << c.name;
    if (!c.ok) continue;
    ASSERT_EQ(h.size(), 512u);
    EXPECT_EQ(std::string(h.c_str()), c.wantName);
    EXPECT_EQ(std::string(h.c_str() + 345), c.wantPrefix);
    EXPECT_EQ(octalField(h, 100, 8), 0600u);
    EXPECT_EQ(octalField(h, 124, 12), 1234u);
    EXPECT_EQ(octalField(h, 136, 12), 1700000000u);
    EXPECT_EQ(h[156], '0');
    // The literal is in two parts because "\000" would be read as one octal escape; the length 8
    // keeps the embedded NUL.
    EXPECT_EQ(h.substr(257, 8), std::string("ustar\0" "00", 8));
    unsigned sum = 0;
    // The checksum's own eight bytes count as spaces, since the sum is taken before it can be
    // filled in.
    for (std::size_t i = 0; i < h.size(); ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    EXPECT_EQ(octalField(h, 148, 7), sum) << c.name;
  }
}

TEST(TarGzWriter, OwnerOnlyNewFileWithPaddedMembers) {
  testutil::TempDir dir;
  const std::string path = dir.str() + "/b.tar.gz";
  const mode_t old = ::umask(0);  // a permissive umask must not open the archive
  TarGzWriter w;
  ASSERT_FALSE(w.Create(path));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(w.Add("b/one", "hello", 1));
  ASSERT_FALSE(w.Add("b/empty", "", 1));
  ASSERT_FALSE(w.Add("b/block", std::string(512, 'z'), 1));
  ASSERT_FALSE(w.Close());

  const std::string tar = gunzip(path);
  // In order: header and padded data of "b/one", header alone of "b/empty", header and one full
  // block of "b/block", then two zero blocks that end the archive.
  ASSERT_EQ(tar.size(), 512u + 512 + 512 + 512 + 512 + 1024);
  EXPECT_EQ(std::string(tar.c_str()), "b/one");
  EXPECT_EQ(tar.substr(512, 6), std::string("hello\0", 6));
  EXPECT_EQ(std::string(tar.c_str() + 1024), "b/empty");
  EXPECT_EQ(std::string(tar.c_str() + 1536), "b/block");
  EXPECT_EQ(tar.substr(2048, 512), std::string(512, 'z'));
  EXPECT_EQ(tar.substr(2560), std::string(1024, '\0'));

  // Never over an existing file, nor through a link.
  TarGzWriter again;
  EXPECT_TRUE(again.Create(path));
  ASSERT_EQ(::symlink((dir.str() + "/elsewhere").c_str(), (dir.str() + "/link.tar.gz").c_str()), 0);
  // The link's target does not exist, so an open that followed the link would create it; the
  // access check shows that none did.
  EXPECT_TRUE(again.Create(dir.str() + "/link.tar.gz"));
  EXPECT_NE(::access((dir.str() + "/elsewhere").c_str(), F_OK), 0);
}

TEST(TarGzWriter, AnAbandonedArchiveIsRemoved) {
  testutil::TempDir dir;
  const std::string path = dir.str() + "/b.tar.gz";
  {
    TarGzWriter w;
    ASSERT_FALSE(w.Create(path));
    // 300 bytes without a slash cannot be split, so Add fails after Create has already made the
    // file.
    EXPECT_TRUE(w.Add(std::string(300, 'n'), "x", 1));
    w.Abandon();
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace orvex::ostool
