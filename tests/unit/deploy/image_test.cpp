#include "deploy/image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <ostream>

#include "deploy/templating.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "testutil.h"

namespace orvex::common {
namespace {

namespace fs = std::filesystem;

// A package whose config/images.yml the tests write; the program path points into it.
class ImageList : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.str();
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/config");
    pathtool::SetProgramPath(dir_ + "/bin/orvex-installer");
    output::Init(false);
  }

  std::string listFile() const { return dir_ + "/config/images.yml"; }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test loads it.
  void writeList(const std::string& yaml) const { std::ofstream(listFile()) << yaml; }

  // WithImage over `m`, returning what it printed.
  std::string withImage(ConfigMap& m) {
    ::testing::internal::CaptureStdout();
    ConfigMap& same = WithImage(images_, m);
    EXPECT_EQ(&same, &m);
    return ::testing::internal::GetCapturedStdout();
  }

  types::ImageCache images_;  // the command's reading of the list
  testutil::TempDir tmp_{"orvex-images-"};
  std::string dir_;
  testutil::ScopedScratch scratch_;
};

// REDIS_IMAGE is listed twice, so redis:7 replaces redis:6; DB_IMAGE replaces the value already in
// the map, and TAVIRA_NAMESPACE, which is not listed, stays. The unknown keys "other" and "note"
// are skipped without a warning.
TEST_F(ImageList, EntriesOverrideConfigurationAndLaterEntriesWin) {
  writeList(
      "other: ignored\n"
      "images:\n"
      "  - key: REDIS_IMAGE\n"
      "    image: registry.local/redis:6\n"
      "    note: ignored\n"
      "  - key: DB_IMAGE\n"
      "    image: registry.local/mysql:5.7\n"
      "  - key: REDIS_IMAGE\n"
      "    image: registry.local/redis:7\n");
  ConfigMap m = {{"DB_IMAGE", "from-config"}, {"TAVIRA_NAMESPACE", "orvex-system"}};
  EXPECT_EQ(withImage(m), "");
  EXPECT_EQ(m, (ConfigMap{{"DB_IMAGE", "registry.local/mysql:5.7"},
                          {"REDIS_IMAGE", "registry.local/redis:7"},
                          {"TAVIRA_NAMESPACE", "orvex-system"}}));
}

// A failed open leaves nothing cached, so each of the three calls tries again and prints the same
// line, and the map keeps what it had.
TEST_F(ImageList, MissingFileWarnsAtEveryCall) {
  const std::string warning = "[W] open " + listFile() + ": No such file or directory\n";
  for (int call = 0; call < 3; ++call) {
    ConfigMap m = {{"A", "1"}};
    EXPECT_EQ(withImage(m), warning) << "call " << call;
    EXPECT_EQ(m, (ConfigMap{{"A", "1"}}));
  }
}

struct BadList {
  const char* name;
  const char* yaml;
  // Keys expected in the map afterwards, in the map's iteration order.
  std::vector<std::string> keysKept;
};

// Named, not dumped byte by byte, in test listings and failures.
void PrintTo(const BadList& c, std::ostream* os) { *os << c.name; }

class MalformedList : public ImageList, public ::testing::WithParamInterface<BadList> {};

// A YAML error is one warning and, once, the file's name under it; entries
// decoded before it stay.
TEST_P(MalformedList, WarnsAndKeepsEntriesBeforeTheError) {
  writeList(GetParam().yaml);
  ConfigMap m;
  std::string printed = withImage(m);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(printed.rfind("[W] ", 0), 0u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
  EXPECT_TRUE(printed.ends_with("\n[W]   in " + listFile() + "\n")) << printed;
  std::vector<std::string> keys;
  for (const auto& kv : m) keys.push_back(kv.first);
  EXPECT_EQ(keys, GetParam().keysKept);
}

// SyntaxError keeps nothing, although its key A precedes the unclosed bracket. EntryNotAMapping
// keeps A but not C: decoding stops at the first bad entry, even when a good one follows.
INSTANTIATE_TEST_SUITE_P(
    Yaml, MalformedList,
    ::testing::Values(BadList{"SyntaxError", "images:\n  - key: A\n    image: [unclosed\n", {}},
                      BadList{"NotAMapping", "- key: A\n  image: a\n", {}},
                      BadList{"ImagesNotASequence", "images: {key: A, image: a}\n", {}},
                      BadList{"EntryNotAMapping", "images:\n  - key: A\n    image: a\n  - just text\n  - key: C\n"
                                                  "    image: c\n",
                              {"A"}},
                      BadList{"KeyNotText", "images:\n  - key: A\n    image: a\n  - key: [B]\n    image: b\n", {"A"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The entries before a bad one are the list: they fill templates, and the list is
// not read again (nor warned about again) while it holds them.
TEST_F(ImageList, EntriesBeforeABadOneFillTemplates) {
  writeList("images:\n  - key: A_IMAGE\n    image: registry.local/a:1\n  - key: {B: b}\n    image: b\n");
  ConfigMap m;
  const std::string printed = withImage(m);
  EXPECT_EQ(printed.rfind("[W] yaml: line 4: cannot read a text for \"key\"", 0), 0u) << printed;
  // One good entry is enough for the list to count as loaded, so the second call neither reads nor
  // warns.
  EXPECT_EQ(withImage(m), "");

  const std::string tmpl = dir_ + "/app.yml";
  // The bad entry added no key B, so its placeholder must come through rendering unchanged.
  std::ofstream(tmpl) << "image: {{A_IMAGE}}\nother: {{B}}\n";
  auto [out, err] = PrepareFile(tmpl, m);
  ASSERT_FALSE(err) << err;
  std::ifstream in(out);
  const std::string rendered((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rendered, "image: registry.local/a:1\nother: {{B}}\n");
}

struct NotAList {
  const char* name;
  // A plain function pointer, which the captureless lambdas below convert to.
  void (*make)(const std::string& path);
  // The words expected in parentheses at the end of the warning.
  const char* kind;
};

void PrintTo(const NotAList& c, std::ostream* os) { *os << c.name; }

class RefusedList : public ImageList, public ::testing::WithParamInterface<NotAList> {};

// A list that is not a regular file is a warning like a missing one, at once: a
// FIFO nobody writes must not hold the run up.
TEST_P(RefusedList, WarnsAtOnceAndAddsNothing) {
  GetParam().make(listFile());
  ConfigMap m = {{"A", "1"}};
  ::testing::internal::CaptureStdout();
  auto loading = std::async(std::launch::async, [&] { WithImage(images_, m); });
  if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "reading " << listFile() << " blocked";
    ::close(::open(listFile().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));  // lets it go on
  }
  loading.get();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[W] open " + listFile() + ": not a regular file (" + GetParam().kind + ")\n");
  EXPECT_EQ(m, (ConfigMap{{"A", "1"}}));
}

// The CharDevice case is a symlink to /dev/null, so the kind reported is that of the link's
// target, not of the link.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedList,
    ::testing::Values(NotAList{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                               "a FIFO"},
                      NotAList{"Directory", [](const std::string& p) { fs::create_directory(p); }, "a directory"},
                      NotAList{"CharDevice", [](const std::string& p) { fs::create_symlink("/dev/null", p); },
                               "a character device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageList, ListWithEntriesIsReadOncePerPath) {
  writeList("images:\n  - key: A\n    image: first\n");
  ConfigMap m;
  withImage(m);
  writeList("images:\n  - key: A\n    image: edited\n");
  withImage(m);
  EXPECT_EQ(m["A"], "first");

  // Another path is read afresh.
  const std::string other = dir_ + "/other.yml";
  std::ofstream(other) << "images:\n  - key: A\n    image: other\n";
  ASSERT_EQ(types::LoadImages(images_, other).Images.size(), 1u);
  EXPECT_EQ(types::LoadImages(images_, other).Images[0].Image, "other");
  EXPECT_EQ(types::LoadImages(images_, listFile()).Images[0].Image, "edited");
}

// Each command reads the list for itself: a second one in the same process (a
// test, a check after an install) sees the file as it is now, and is told of a
// problem with it again.
TEST_F(ImageList, EachReadingIsItsOwn) {
  writeList("images:\n  - key: A\n    image: first\n  - key: [B]\n    image: b\n");
  ConfigMap m;
  const std::string told = withImage(m);
  EXPECT_TRUE(told.ends_with("[W]   in " + listFile() + "\n")) << told;
  EXPECT_EQ(m["A"], "first");

  writeList("images:\n  - key: A\n    image: edited\n  - key: [B]\n    image: b\n");
  types::ImageCache another;
  ConfigMap n;
  ::testing::internal::CaptureStdout();
  WithImage(another, n);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), told);
  EXPECT_EQ(n["A"], "edited");
}

// A list without entries does not count as loaded, so entries written later are picked up without
// a cache reset.
TEST_F(ImageList, EmptyListIsReadAgainAtEveryCall) {
  writeList("images: []\n");
  ConfigMap m;
  EXPECT_EQ(withImage(m), "");
  EXPECT_TRUE(m.empty());
  writeList("images:\n  - key: A\n    image: later\n");
  withImage(m);
  EXPECT_EQ(m["A"], "later");
}

// A file of zero bytes holds no "images" key at all, yet it is treated like "images: []" and not
// as malformed.
TEST_F(ImageList, EmptyFileIsAnEmptyListWithoutWarning) {
  writeList("");
  ConfigMap m;
  EXPECT_EQ(withImage(m), "");
  EXPECT_TRUE(m.empty());
}

}  // namespace
}  // namespace orvex::common
