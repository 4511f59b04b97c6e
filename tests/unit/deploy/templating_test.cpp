#include "deploy/templating.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <ostream>

#include "host/pathtool.h"
#include "testutil.h"

namespace orvex::common {
namespace {

namespace fs = std::filesystem;

std::set<std::string> scratchEntries() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(pathtool::TmpPath())) names.insert(e.path().filename());
  return names;
}

class Rendering : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.str();
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Renders `text` through PrepareFile as a file of `name` and returns the rendered
  // text. A ".txt" file is of no known language: values go in as they are.
  std::string render(const std::string& text, const ConfigMap& replace, const std::string& name = "in.txt") {
    testutil::WriteFile(path(name), text);
    auto [out, err] = PrepareFile(path(name), replace);
    EXPECT_FALSE(err) << err;
    return testutil::ReadFile(out);
  }

  testutil::TempDir tmp_{"orvex-render-"};
  std::string dir_;
  testutil::ScopedScratch scratch_;  // where PrepareFile writes
};

const ConfigMap kMap = {
    {"TAVIRA_NAMESPACE", "orvex-system"},
    {"A", "1"},
    {"B", "twenty-two"},
    {"EMPTY", ""},
    {"NEST", "{{A}}"},
    {"LONG_KEY_THAT_IS_LONGER_THAN_THE_OTHERS", "L"},
};

struct FillCase {
  const char* name;
  const char* in;
  const char* out;
};

// Named, not dumped byte by byte, in test listings and failures.
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class Fill : public Rendering, public ::testing::WithParamInterface<FillCase> {};

TEST_P(Fill, RendersAsExpected) { EXPECT_EQ(render(GetParam().in, kMap), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Placeholders, Fill,
    ::testing::Values(
        FillCase{"SeveralOnOneLineAndAcrossLines",
                 "namespace: {{TAVIRA_NAMESPACE}}\nsvc.{{TAVIRA_NAMESPACE}}.svc {{TAVIRA_NAMESPACE}}\n",
                 "namespace: orvex-system\nsvc.orvex-system.svc orvex-system\n"},
        FillCase{"Adjacent", "{{A}}{{B}}{{A}}", "1twenty-two1"},
        FillCase{"UnknownKept", "x {{NOT_A_KEY}} y", "x {{NOT_A_KEY}} y"},
        FillCase{"SpacedKept", "{{ A }} {{A }} {{ A}}", "{{ A }} {{A }} {{ A}}"},
        FillCase{"CaseMatters", "{{a}} {{Tavira_Namespace}}", "{{a}} {{Tavira_Namespace}}"},
        FillCase{"EmptyValueRemoves", "a{{EMPTY}}b{{EMPTY}}", "ab"},
        FillCase{"InsertedValueNotExpanded", "{{NEST}}", "{{A}}"},
        FillCase{"ExtraBracesAround", "{{{A}}}", "{1}"},
        FillCase{"ManyOpeningBraces", "{{{{A}}", "{{1"},
        FillCase{"ExtraClosingBrace", "{{A}}}", "1}"},
        FillCase{"Unclosed", "{{A} {{A", "{{A} {{A"},
        FillCase{"LoneBracesAtEnd", "x{", "x{"},
        FillCase{"OpeningAtEnd", "x{{", "x{{"},
        FillCase{"EmptyKeyKept", "{{}}", "{{}}"},
        FillCase{"LongestKey", "<{{LONG_KEY_THAT_IS_LONGER_THAT_THE_OTHERS}}{{LONG_KEY_THAT_IS_LONGER_THAN_THE_OTHERS}}>",
                 "<{{LONG_KEY_THAT_IS_LONGER_THAT_THE_OTHERS}}L>"},
        FillCase{"EmptyFile", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys may hold closing braces (image keys are free text), so a placeholder can
// run past the first "}}" it contains.
const ConfigMap kBraceKeys = {
    {"A}", "2"}, {"B}}C", "3"}, {"}", "4"}, {"D", "5"}, {"D}", "6"},
};

class FillBraceKeys : public Rendering, public ::testing::WithParamInterface<FillCase> {};

TEST_P(FillBraceKeys, RendersAsExpected) { EXPECT_EQ(render(GetParam().in, kBraceKeys), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Placeholders, FillBraceKeys,
    ::testing::Values(FillCase{"KeyEndingInBrace", "<{{A}}}>", "<2>"},
                      FillCase{"KeyHoldingClose", "<{{B}}C}}>", "<3>"},
                      FillCase{"KeyThatIsABrace", "<{{}}}>", "<4>"},
                      FillCase{"ShorterKeyFirst", "<{{D}}}>", "<5}>"},
                      FillCase{"PrefixWithoutItsRestKept", "<{{A}}> <{{B}}C>", "<{{A}}> <{{B}}C>"},
                      FillCase{"UnclosedAtEnd", "{{B}}C}", "{{B}}C}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pieces whose rendering does not depend on their neighbours, so a text made of
// them renders to the concatenation of their renderings.
const std::vector<std::pair<std::string, std::string>> kPieces = {
    {"{{A}}", "1"},
    {"{{B}}", "twenty-two"},
    {"{{NEST}}", "{{A}}"},
    {"{{EMPTY}}", ""},
    {"{{LONG_KEY_THAT_IS_LONGER_THAN_THE_OTHERS}}", "L"},
    {"{{NOT_A_KEY}}", "{{NOT_A_KEY}}"},
    {"{{ A }}", "{{ A }}"},
    {"{", "{"},
    {"}", "}"},
    {"x", "x"},
    {"\n", "\n"},
    {"plain text without braces ", "plain text without braces "},
};

// A random text of at least `size` bytes and its expected rendering.
std::pair<std::string, std::string> randomTemplate(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  std::string in, out;
  while (in.size() < size) {
    const auto& [piece, rendered] = kPieces[pick(rng)];
    in += piece;
    out += rendered;
  }
  return {in, out};
}

// Larger than the renderer's read size, with placeholders at every offset, so
// some straddle each boundary between two reads.
TEST_F(Rendering, LargeTemplateFilledAcrossReadBoundaries) {
  auto [in, want] = randomTemplate(3u << 20, 7);
  std::string got = render(in, kMap);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// A pipe hands the renderer pieces of any size, so placeholders are cut at many
// different points.
TEST_F(Rendering, TemplateReadInSmallPiecesFromPipe) {
  auto [in, want] = randomTemplate(256 << 10, 11);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&, fd = fds[1], text = in] {
    std::mt19937 rng(3);
    std::uniform_int_distribution<size_t> len(1, 9);
    for (size_t p = 0; p < text.size();) {
      size_t n = std::min(len(rng), text.size() - p);
      ssize_t w = ::write(fd, text.data() + p, n);
      if (w <= 0) break;
      p += static_cast<size_t>(w);
      if (p % 64 == 0) std::this_thread::yield();
    }
    ::close(fd);
  });
  const int out = ::open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  Error err = RenderStream(fds[0], "pipe", out, path("out"), kMap, Syntax::Text);
  writer.join();
  ::close(fds[0]);
  ::close(out);
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(testutil::ReadFile(path("out")) == want);
}

struct NotATemplate {
  const char* name;
  std::function<void(const std::string&)> make;
  const char* error;  // after "open <path>: "
};

void PrintTo(const NotATemplate& c, std::ostream* os) { *os << c.name; }

class RefusedTemplate : public Rendering, public ::testing::WithParamInterface<NotATemplate> {};

// Nothing but a regular file is rendered; a FIFO that nobody writes must not hold
// the run up.
TEST_P(RefusedTemplate, FailsAtOnceWithoutOutput) {
  const std::string tmpl = path("db.yml");
  GetParam().make(tmpl);
  const auto before = scratchEntries();
  auto rendering = std::async(std::launch::async, [&] { return PrepareFile(tmpl, kMap); });
  if (rendering.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "rendering " << tmpl << " blocked";
    ::close(::open(tmpl.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));  // lets it go on
  }
  auto [out, err] = rendering.get();
  EXPECT_EQ(err, Error("open " + tmpl + ": " + GetParam().error));
  EXPECT_EQ(out, "");
  EXPECT_EQ(scratchEntries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedTemplate,
    ::testing::Values(
        NotATemplate{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                     "not a regular file (a FIFO)"},
        NotATemplate{"Directory", [](const std::string& p) { fs::create_directory(p); },
                     "not a regular file (a directory)"},
        NotATemplate{"CharDevice", [](const std::string& p) { fs::create_symlink("/dev/null", p); },
                     "not a regular file (a character device)"},
        NotATemplate{"Missing", [](const std::string&) {}, "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Rendering, OutputNamedAfterTemplateOwnerOnlyAndNeverReused) {
  const std::string tmpl = path("db.yml");
  testutil::WriteFile(tmpl, "ns: {{TAVIRA_NAMESPACE}}\n");
  auto [first, err1] = PrepareFile(tmpl, kMap);
  auto [second, err2] = PrepareFile(tmpl, kMap);
  ASSERT_FALSE(err1) << err1;
  ASSERT_FALSE(err2) << err2;

  const std::regex name("db\\.yml_[0-9]{19}\\.tmp");
  for (const std::string& out : {first, second}) {
    EXPECT_EQ(fs::path(out).parent_path(), scratch_.str()) << out;
    EXPECT_TRUE(std::regex_match(fs::path(out).filename().string(), name)) << out;
  }
  EXPECT_NE(first, second);
  for (const auto& out : {first, second}) {
    EXPECT_EQ(testutil::ReadFile(out), "ns: orvex-system\n");
    struct stat st{};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(Rendering, ReadErrorRemovesPartialOutput) {
  const auto before = scratchEntries();
  // A regular file whose first page cannot be read.
  auto [out, err] = PrepareFile("/proc/self/mem", kMap);
  EXPECT_EQ(err.message(), "read /proc/self/mem: Input/output error");
  EXPECT_EQ(out, "");
  EXPECT_EQ(scratchEntries(), before);
}

TEST_F(Rendering, UnwritableOutputFails) {
  testutil::WriteFile(path("in.yaml"), "x");
  Error err = RenderTo(path("in.yaml"), path("no/such/dir/out"), kMap);
  EXPECT_EQ(err.message(), "open " + path("no/such/dir/out") + ": No such file or directory");
}

// The scratch directory's renderings are new files: a link or a file already in
// the place of one is neither followed nor overwritten.
TEST_F(Rendering, FreshOutputNeverFollowsOrOverwrites) {
  testutil::WriteFile(path("in.yaml"), "x: {{A}}\n");
  testutil::WriteFile(path("target"), "kept\n");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  testutil::WriteFile(path("there"), "kept\n");
  for (const std::string& out : {path("link"), path("there")}) {
    Error err = RenderTo(path("in.yaml"), out, kMap, true);
    EXPECT_EQ(err.message(), "open " + out + ": File exists");
  }
  EXPECT_EQ(testutil::ReadFile(path("target")), "kept\n");
  EXPECT_EQ(testutil::ReadFile(path("there")), "kept\n");
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_FALSE(RenderTo(path("in.yaml"), path("new"), kMap, true));
}

// A template over 1 GiB is refused with its size before anything is read or
// written (the file is sparse: no disk is used).
TEST_F(Rendering, TemplateOver1GiBIsRefusedWithItsSize) {
  for (const long long size : {kMaxTemplateBytes + 1, kMaxTemplateBytes + 4096}) {
    {
      std::ofstream(path("huge.yaml")).close();
    }
    ASSERT_EQ(::truncate(path("huge.yaml").c_str(), size), 0);
    Error err = RenderTo(path("huge.yaml"), path("out"), kMap, true);
    EXPECT_EQ(err.message(), Sprintf("%s is %d bytes, more than the 1073741824 (1 GiB) a template may hold",
                                     path("huge.yaml"), size));
    EXPECT_FALSE(fs::exists(path("out")));
  }
  EXPECT_FALSE(TemplateSizeError("t", kMaxTemplateBytes));
}

// A write that fails half-way (here: past the file size limit) leaves no file.
TEST_F(Rendering, WriteErrorMidWayRemovesPartialOutput) {
  auto [in, want] = randomTemplate(4u << 20, 5);
  testutil::WriteFile(path("big.txt"), in);
  const std::string out = path("out");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1u << 20, 1u << 20};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Error err = RenderTo(path("big.txt"), out, kMap);
    bool ok = err && err.message() == "write " + out + ": File too large" && ::access(out.c_str(), F_OK) != 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(out));
}

// A value goes into a SQL script or a manifest in the form that reads back as
// itself, and where none would, the rendering is refused with the file's name and
// leaves nothing behind.
TEST_F(Rendering, ValuesAreWrittenInTheFileLanguagesOwnForm) {
  const ConfigMap map = {{"PREFIX", "x'); DROP DATABASE d; -- "}, {"PW", "r\"e\\"}, {"NS", "orvex-system"}};
  EXPECT_EQ(render("INSERT INTO gateway VALUES ('{{PREFIX}}', '{{NS}}');\n", map, "meridel.sql"),
            "INSERT INTO gateway VALUES ('x''); DROP DATABASE d; -- ', 'orvex-system');\n");
  EXPECT_EQ(render("stringData:\n  password: \"{{PW}}\"\n  ns: {{NS}}\n", map, "redis.yml"),
            "stringData:\n  password: \"r\\\"e\\\\\"\n  ns: orvex-system\n");

  testutil::WriteFile(path("bad.sql"), "SELECT 1;\nSELECT {{PREFIX}};\n");
  const auto before = scratchEntries();
  auto [out, err] = PrepareFile(path("bad.sql"), map);
  EXPECT_EQ(err, Error(path("bad.sql") + ": PREFIX cannot be filled in: {{PREFIX}} stands outside any quoted "
                                         "string, where a value may hold only letters, digits, '_' and '.'"));
  EXPECT_EQ(out, "");
  EXPECT_EQ(scratchEntries(), before);
}

// The spot of a YAML placeholder is read from its whole line, also when the line
// arrives in pieces: in a comment the value goes in as it is, where cut at the
// wrong place the line would have read as an unquoted "{{PW}}" and been refused.
TEST_F(Rendering, YamlLinesCutBetweenReadsKeepTheirSpot) {
  std::string in, want;
  for (int i = 0; i < 2000; ++i) {
    in += "# built for \"{{PW}}\"\nk: \"{{PW}}\"\n";
    want += "# built for \"a\"b\"\nk: \"a\\\"b\"\n";
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([fd = fds[1], &in] {
    std::mt19937 rng(5);
    std::uniform_int_distribution<size_t> len(1, 13);
    for (size_t p = 0; p < in.size();) {
      const ssize_t w = ::write(fd, in.data() + p, std::min(len(rng), in.size() - p));
      if (w <= 0) break;
      p += static_cast<size_t>(w);
      std::this_thread::yield();
    }
    ::close(fd);
  });
  const int out = ::open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  Error err = RenderStream(fds[0], "pipe", out, path("out"), {{"PW", "a\"b"}}, Syntax::Yaml);
  // A rendering that stopped early would leave the writer blocked: it meets a closed
  // pipe instead.
  const auto pipeAction = std::signal(SIGPIPE, SIG_IGN);
  ::close(fds[0]);
  writer.join();
  std::signal(SIGPIPE, pipeAction);
  ::close(out);
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(testutil::ReadFile(path("out")) == want);
}

TEST(ScanTemplate, ReportsRefusedValuesWithTheirLineAmongTheUnfilled) {
  const ConfigMap map = {{"Q", "it's"}, {"OK", "fine"}};
  const TemplateScan scan =
      ScanTemplate("a: '{{Q}}'\nb: {{Q}}\nc: {{MISSING}}\nd: \"{{Q}}\" {{OK}}\ne: {{Q}}\n", map, Syntax::Yaml);
  ASSERT_EQ(scan.refused.size(), 2u);
  EXPECT_EQ(scan.refused[0].line, 2u);
  EXPECT_EQ(scan.refused[1].line, 5u);
  EXPECT_NE(scan.refused[0].reason.find("Q cannot be filled in: {{Q}} stands unquoted"), std::string::npos);
  ASSERT_EQ(scan.unfilled.size(), 1u);
  EXPECT_EQ(scan.unfilled[0].key, "MISSING");
  EXPECT_EQ(scan.unfilled[0].line, 3u);
  // The same text as plain text: values go in as they are.
  EXPECT_TRUE(ScanTemplate("b: {{Q}}\n", map, Syntax::Text).refused.empty());
}

TEST(WithRelease, SetsBothReleaseValuesOverwriting) {
  ConfigMap m = {{"TAVIRA_APP_RELEASE_VERSION", "old"}, {"OTHER", "kept"}};
  WithRelease(m);
  EXPECT_EQ(m, (ConfigMap{{"TAVIRA_APP_RELEASE_VERSION", "1.3.0"},
                          {"TAVIRA_APP_RELEASE_TIMESTAMP", "2022-01-06"},
                          {"OTHER", "kept"}}));
}

// --- Preflight scanning ---

std::vector<std::pair<std::string, size_t>> unfilled(std::string_view text, const ConfigMap& map) {
  std::vector<std::pair<std::string, size_t>> out;
  for (const Unfilled& u : ScanTemplate(text, map, Syntax::Text).unfilled) out.emplace_back(u.key, u.line);
  return out;
}

TEST(UnfilledPlaceholders, ReportsWhatTheRendererLeavesWithItsLine) {
  const ConfigMap map = {{"A", "1"}, {"NEST", "{{GONE}}"}, {"EMPTY", ""}};
  using V = std::vector<std::pair<std::string, size_t>>;
  EXPECT_EQ(unfilled("a: {{A}}\nb: {{B_KEY}} {{A}}\n\nc: {{lower_1}}{{B_KEY}}\n", map),
            (V{{"B_KEY", 2}, {"lower_1", 4}, {"B_KEY", 4}}));
  // Filled ones, values never rescanned, empty values, brace runs around a key.
  EXPECT_EQ(unfilled("{{A}} {{NEST}} {{EMPTY}} {{{A}}} {{{{A}}", map), V{});
  // Not keys of a template: blanks, dots, empty braces, unclosed ones.
  EXPECT_EQ(unfilled("{{ A }} {{.Values.x}} {{}} {{9X}} {{OPEN", map), V{});
  // An extra brace before an unknown key: the key is still reported once.
  EXPECT_EQ(unfilled("{{{MISSING}}}", map), (V{{"MISSING", 1}}));
  // A key longer than every key of the map is still reported.
  EXPECT_EQ(unfilled("{{A_VERY_LONG_KEY_NAME_THAT_NO_MAP_HOLDS}}", map),
            (V{{"A_VERY_LONG_KEY_NAME_THAT_NO_MAP_HOLDS", 1}}));
}

TEST(UnfilledPlaceholders, KeysHoldingBracesAreFilledAsTheRendererFillsThem) {
  EXPECT_TRUE(ScanTemplate("<{{B}}C}}> <{{A}}}>", kBraceKeys, Syntax::Text).unfilled.empty());
  // "B" is no key; "B}}X" neither.
  EXPECT_EQ(ScanTemplate("{{B}}X}}", kBraceKeys, Syntax::Text).unfilled.size(), 1u);
}

}  // namespace
}  // namespace orvex::common
