/*
 * Builds a small package on disk, damages it in one way at a time and compares all findings of
 * CheckIntegrity with the expected ones. IntegrityTest::SetUp writes the intact files and their
 * SHA256SUMS, a case then changes them, and check() runs the verification with the fixture's root
 * and list of rewritten files. SignatureTest adds keys and signatures made by the openssl command,
 * so signing must come after the list is written. EscapeControl is tested apart, on plain strings.
 */
#include "cmd/integrity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "host/sha256.h"
#include "testutil.h"

namespace orvex::cmd {
namespace {

namespace fs = std::filesystem;
using Found = std::tuple<std::string, std::string, std::string, int>;  // level, file, message, line

// Reduces each finding to the four fields that the cases compare, and checks on the way the two
// that are the same for all of them: the check's name and an empty task.
std::vector<Found> found(const IntegrityResult& r) {
  std::vector<Found> out;
  for (const Finding& f : r.findings) {
    EXPECT_EQ(f.check, "integrity");
    EXPECT_EQ(f.task, "");
    out.emplace_back(f.level, f.file, f.message, f.line);
  }
  return out;
}

// One line as sha256sum writes it: the hex digest, two spaces, the path relative to the package, a
// newline.
std::string sumLine(const std::string& data, const std::string& name) { return ostool::Sha256Hex(data) + "  " + name + "\n"; }

// A small package: a large file (several read blocks), two small ones, the
// inventory the installer rewrites, and the program's own bin/.
class IntegrityTest : public ::testing::Test {
 public:
  void SetUp() override {
    // 5 x 2 MiB + 123 = 10485883 bytes, so the size is no multiple of 2 MiB and a short remainder
    // has to be read at the end.
    big_ = std::string(5 * (2u << 20) + 123, 'q');
    // Overwrites one byte in every 4099 with a value that depends on its offset. In a file of
    // nothing but 'q', blocks read twice or in the wrong order would still give the right digest.
    for (size_t i = 0; i < big_.size(); i += 4099) big_[i] = static_cast<char>(i % 251);
    write("data/chart/big.chart", big_);
    write("data/yaml/a.yml", "a: 1\n");
    write("config/images.yml", "images: []\n");
    write("data/business-data/ansible/config", "[masters]\n");
    write("bin/orvex-installer", "program");
    sums_ = sumLine(big_, "data/chart/big.chart") + sumLine("images: []\n", "config/images.yml") +
            sumLine("a: 1\n", "data/yaml/a.yml");
    write("SHA256SUMS", sums_);
  }

  // Creates missing parent directories first, so a case can add a file anywhere. It is public,
  // like the other helpers, because the functions in the case tables call it from outside the
  // class.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root() / rel).parent_path());
    testutil::WriteFile(root() / rel, text);
  }

  // A directory below dir_, so a link that climbs one level too far still ends inside the
  // temporary directory.
  fs::path root() const { return dir_ / "pkg"; }

  // Runs the check with the defaults below; adjust is applied last and can therefore override them
  // or add a scope or a key.
  IntegrityResult check(std::function<void(IntegrityOptions&)> adjust = {}) {
    IntegrityOptions o;
    o.root = root().string();
    // Marks the inventory as a file that is rewritten after packaging: it may be unlisted, or
    // differ from its listed sum, without a finding.
    o.written = {"data/business-data/ansible/config"};
    if (adjust) adjust(o);
    return CheckIntegrity(o);
  }

  testutil::TempDir dir_{"orvex-integrity"};
  // Kept in memory so that cases can write altered copies without reading the file back.
  std::string big_;
  // The list as first written; cases append to it to keep the good lines in place.
  std::string sums_;
};

TEST_F(IntegrityTest, IntactPackageIsClean) {
  const IntegrityResult r = check();
  EXPECT_THAT(found(r), ::testing::IsEmpty());
  // looked holds full paths, root included, and the checksum list counts as a file looked at.
  EXPECT_TRUE(r.looked.count(root().string() + "/data/chart/big.chart"));
  EXPECT_TRUE(r.looked.count(root().string() + "/SHA256SUMS"));
}

// One way to damage the package. want is the complete set of findings, and an empty one means that
// the change must be accepted.
struct Case {
  const char* name;
  std::function<void(IntegrityTest&)> breakIt;
  std::vector<Found> want;
};

// Named, not dumped byte by byte, in test listings and failures.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> brokenLists() {
  // The functions only run inside the test, after SetUp. In the binary list the length 7 is given
  // because the text holds NUL bytes, and the literal is split so that "\x7f" does not take in the
  // E as a hex digit. The link up.yml climbs from data/yaml through data and the root to
  // dir_/outside, which is out of the package; it is expected to be reported as unlisted as well.
  return {
      {"a byte changed deep in a large file",
       [](IntegrityTest& t) {
         std::string b = t.big_;
         // Flips one bit at offset 10480883, in the fifth 2 MiB of the file, and keeps the size:
         // only a digest over the whole content can tell.
         b[b.size() - 5000] ^= 1;
         t.write("data/chart/big.chart", b);
       },
       {{"fail", "data/chart/big.chart", "does not match SHA256SUMS (changed since the package was made)", 0}}},
      {"a large file truncated",
       [](IntegrityTest& t) { t.write("data/chart/big.chart", t.big_.substr(0, 2u << 20)); },
       {{"fail", "data/chart/big.chart", "does not match SHA256SUMS (changed since the package was made)", 0}}},
      {"a listed file missing", [](IntegrityTest& t) { fs::remove(t.root() / "data/yaml/a.yml"); },
       {{"fail", "data/yaml/a.yml", "listed in SHA256SUMS but missing", 0}}},
      {"a file not listed", [](IntegrityTest& t) { t.write("data/yaml/extra.yml", "x"); },
       {{"warn", "data/yaml/extra.yml", "not listed in SHA256SUMS", 0}}},
      {"no SHA256SUMS", [](IntegrityTest& t) { fs::remove(t.root() / "SHA256SUMS"); },
       {{"warn", "", "no SHA256SUMS: the package's integrity was not verified", 0}}},
      {"the inventory rewritten, as install k8s does",
       [](IntegrityTest& t) { t.write("data/business-data/ansible/config", "[masters]\n192.0.2.10\n"); }, {}},
      {"an old list that still names the inventory, rewritten since",
       [](IntegrityTest& t) {
         // The list gets the sum of the original inventory, and the next line makes it stale. No
         // finding may follow, because the file is among those named in written.
         t.write("SHA256SUMS", t.sums_ + sumLine("[masters]\n", "data/business-data/ansible/config"));
         t.write("data/business-data/ansible/config", "[masters]\n192.0.2.10\n");
       },
       {}},
      {"an empty SHA256SUMS", [](IntegrityTest& t) { t.write("SHA256SUMS", ""); },
       {{"fail", "SHA256SUMS", "is empty: it lists no file", 0}}},
      {"a SHA256SUMS of blank lines only", [](IntegrityTest& t) { t.write("SHA256SUMS", "\n\n"); },
       {{"fail", "SHA256SUMS", "is empty: it lists no file", 0}}},
      {"a binary SHA256SUMS", [](IntegrityTest& t) { t.write("SHA256SUMS", std::string("\x7f" "ELF\0\0\x01", 7)); },
       {{"fail", "SHA256SUMS", "is not a checksum list (it holds NUL bytes)", 0}}},
      {"a malformed line among good ones",
       [](IntegrityTest& t) { t.write("SHA256SUMS", t.sums_ + "not a sum\n"); },
       {{"fail", "SHA256SUMS", "not a checksum line", 4}}},
      {"a SHA256SUMS over 16 MiB",
       [](IntegrityTest& t) { t.write("SHA256SUMS", std::string(kMaxSumsBytes + 1, 'x')); },
       {{"fail", "SHA256SUMS",
         "is 16777217 bytes, over the limit of 16777216 bytes (16 MiB): not read", 0}}},
      {"a path outside the package",
       [](IntegrityTest& t) { t.write("SHA256SUMS", t.sums_ + sumLine("x", "../etc/passwd")); },
       {{"fail", "SHA256SUMS", "\"../etc/passwd\" lies outside the package", 4}}},
      {"a symbolic link out of the package",
       [](IntegrityTest& t) { fs::create_symlink("/etc", t.root() / "data/yaml/etc"); },
       {{"fail", "data/yaml/etc", "is a symbolic link that leads out of the package (to /etc)", 0}}},
      {"a relative link that climbs out",
       [](IntegrityTest& t) { fs::create_symlink("../../../outside", t.root() / "data/yaml/up.yml"); },
       {{"fail", "data/yaml/up.yml", "is a symbolic link that leads out of the package (to ../../../outside)", 0},
        {"warn", "data/yaml/up.yml", "not listed in SHA256SUMS", 0}}},
  };
}

class BrokenIntegrity : public IntegrityTest, public ::testing::WithParamInterface<Case> {};

TEST_P(BrokenIntegrity, IsReportedAsItIs) {
  // SetUp has already written the intact package, so the change starts from a known good state.
  GetParam().breakIt(*this);
  // Order does not matter, but the match is exact: an additional finding fails the case just as a
  // missing one does.
  EXPECT_THAT(found(check()), ::testing::UnorderedElementsAreArray(GetParam().want));
}

// The generator turns the case name into the test's name, where GoogleTest takes only letters,
// digits and underscores while the case names hold spaces.
INSTANTIATE_TEST_SUITE_P(Packages, BrokenIntegrity, ::testing::ValuesIn(brokenLists()),
                         [](const auto& info) { return testutil::TestName(info.param.name); });

TEST_F(IntegrityTest, LinksInsideThePackageAreFine) {
  // A link to a file is checked by the content it leads to, hence the sum of a.yml's text under
  // the name b.yml below.
  fs::create_symlink("a.yml", root() / "data/yaml/b.yml");
  // Leads to data/chart, a directory of the package, and needs no line of its own in the list.
  fs::create_symlink("../chart", root() / "data/yaml/charts");
  write("SHA256SUMS", sums_ + sumLine("a: 1\n", "data/yaml/b.yml"));
  EXPECT_THAT(found(check()), ::testing::IsEmpty());
}

// A scope limits what is verified and what is reported; the missing list is still said.
TEST_F(IntegrityTest, ScopeVerifiesAndReportsOnlyItsFiles) {
  // Several things are broken at once, in and out of the scopes used below, so that a finding from
  // outside a scope would show up.
  std::string b = big_;
  b[7] ^= 1;
  write("data/chart/big.chart", b);
  fs::remove(root() / "data/yaml/a.yml");
  write("data/yaml/extra.yml", "x");
  write("data/yaml/extra2.yml", "x");
  fs::create_symlink("/etc", root() / "data/yaml/etc");
  fs::create_symlink("/etc", root() / "config/etc");
  // Captures the set by copy, because the returned function is called after the parameter s is
  // gone.
  auto scoped = [](std::set<std::string> s) { return [s](IntegrityOptions& o) { o.scope = s; }; };

  const IntegrityResult r = check(scoped({"data/yaml/a.yml", "data/yaml/extra.yml", "data/yaml/etc"}));
  EXPECT_THAT(found(r), ::testing::UnorderedElementsAre(
                             Found{"fail", "data/yaml/a.yml", "listed in SHA256SUMS but missing", 0},
                             Found{"warn", "data/yaml/extra.yml", "not listed in SHA256SUMS", 0},
                             Found{"fail", "data/yaml/etc", "is a symbolic link that leads out of the package (to /etc)", 0}));
  // Files outside the scope are not even read for the result: the damaged big.chart must not count
  // as looked at.
  EXPECT_FALSE(r.looked.count(root().string() + "/data/chart/big.chart"));

  EXPECT_THAT(found(check(scoped({"data/chart/big.chart"}))),
              ::testing::ElementsAre(Found{"fail", "data/chart/big.chart",
                                       "does not match SHA256SUMS (changed since the package was made)", 0}));
  // An empty scope differs from none set: it reports nothing, although the package is damaged.
  EXPECT_THAT(found(check(scoped({}))), ::testing::IsEmpty());
  fs::remove(root() / "SHA256SUMS");
  // The file in scope is intact; the warning comes from the missing list alone.
  EXPECT_THAT(found(check(scoped({"config/images.yml"}))),
              ::testing::ElementsAre(Found{"warn", "", "no SHA256SUMS: the package's integrity was not verified", 0}));
}

TEST(EscapeControlTest, ControlCharactersNeverReachTheTerminalRaw) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"data/yaml/a.yml", "data/yaml/a.yml"},
      {"a\nb", "a\\nb"},
      {"x\x1b[2Jy", "x\\x1b[2Jy"},
      {"t\tr\r", "t\\tr\\r"},
      {std::string("n\0l", 3), "n\\x00l"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\u009b31m"},
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},  // letters of other scripts stay
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.out);
}

// Keys made by the openssl command, an independent implementation; the
// signatures made and checked by it as well.
class SignatureTest : public IntegrityTest {
 public:
  void SetUp() override {
    // The package has to exist first, since this override replaces the base class's SetUp. The
    // keys go to a directory of their own, where they cannot turn up as unlisted files.
    IntegrityTest::SetUp();
    for (const char* who : {"vendor", "other"}) {
      const std::string k = (keys_ / who).string();
      ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out '" + k + ".key' && openssl pkey -in '" + k +
                    ".key' -pubout -out '" + k + ".pub'"),
                0);
    }
    // A valid public key of the wrong kind, for the case that expects a refusal because it is not
    // Ed25519.
    ASSERT_EQ(run("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out '" + (keys_ / "rsa.key").string() +
                  "' && openssl pkey -in '" + (keys_ / "rsa.key").string() + "' -pubout -out '" +
                  (keys_ / "rsa.pub").string() + "'"),
              0);
  }

  // The parentheses make the redirection cover both commands of an "a && b" pair. The result is 0
  // only if the whole chain succeeded.
  static int run(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

  // Signs the bytes SHA256SUMS holds at this moment, so a case that changes the list afterwards
  // invalidates the signature. -rawin passes the file itself as the message, not a digest of it.
  void sign(const std::string& who) {
    ASSERT_EQ(run("openssl pkeyutl -sign -rawin -inkey '" + (keys_ / (who + ".key")).string() + "' -in '" +
                  (root() / "SHA256SUMS").string() + "' -out '" + (root() / "SHA256SUMS.sig").string() + "'"),
              0);
  }
  bool opensslVerifies(const std::string& who) {
    return run("openssl pkeyutl -verify -rawin -pubin -inkey '" + (keys_ / (who + ".pub")).string() + "' -in '" +
               (root() / "SHA256SUMS").string() + "' -sigfile '" + (root() / "SHA256SUMS.sig").string() + "'") == 0;
  }
  // Only builds the path, so pub("nobody") can name a key file that does not exist.
  std::string pub(const std::string& who) { return (keys_ / (who + ".pub")).string(); }

  testutil::TempDir keys_{"orvex-keys"};
};

TEST_F(SignatureTest, SignatureCases) {
  struct SigCase {
    const char* name;
    std::function<void(SignatureTest&)> prepare;
    std::string key;  // the key file given; empty: no --key
    // Judged with the vendor's public key whatever key the case gives: with the RSA key it is
    // true, because the signature itself is good.
    bool openssl;     // what openssl pkeyutl -verify says of the same files
    std::vector<Found> want;
  };
  const std::string vendor = pub("vendor"), privateKey = (keys_ / "vendor.key").string();
  const std::vector<SigCase> cases = {
      {"signed by the vendor", [](SignatureTest& t) { t.sign("vendor"); }, vendor, true, {}},
      {"signed, no key given", [](SignatureTest& t) { t.sign("vendor"); }, "", true,
       {{"warn", "SHA256SUMS.sig", "not verified: no --key given", 0}}},
      {"signed by another key", [](SignatureTest& t) { t.sign("other"); }, vendor, false,
       {{"fail", "SHA256SUMS.sig", "does not verify with " + vendor, 0}}},
      {"the list changed after signing",
       [](SignatureTest& t) {
         t.sign("vendor");
         // One empty line more leaves the listed files and sums as they were, so the signature is
         // the only thing that can fail.
         t.write("SHA256SUMS", t.sums_ + "\n");
       },
       vendor, false, {{"fail", "SHA256SUMS.sig", "does not verify with " + vendor, 0}}},
      {"a signature with a bit flipped",
       [](SignatureTest& t) {
         t.sign("vendor");
         std::string s = testutil::ReadFile(t.root() / "SHA256SUMS.sig");
         // Changes one bit and keeps the length, so the file still has the form of a signature and
         // must fail in the verification itself.
         s[10] ^= 4;
         t.write("SHA256SUMS.sig", s);
       },
       vendor, false, {{"fail", "SHA256SUMS.sig", "does not verify with " + vendor, 0}}},
      {"no signature", [](SignatureTest&) {}, vendor, false, {{"fail", "SHA256SUMS.sig", "missing", 0}}},
      {"not a signature", [](SignatureTest& t) { t.write("SHA256SUMS.sig", "signed, honestly\n"); }, vendor, false,
       {{"fail", "SHA256SUMS.sig", "is not an Ed25519 signature", 0}}},
      {"an RSA key", [](SignatureTest& t) { t.sign("vendor"); }, pub("rsa"), true,
       {{"fail", "", pub("rsa") + ": is not an Ed25519 public key", 0}}},
      {"the private key instead of the public one", [](SignatureTest& t) { t.sign("vendor"); }, privateKey, true,
       {{"fail", "", privateKey + ": is not a PEM public key", 0}}},
      {"a key file that is not there", [](SignatureTest& t) { t.sign("vendor"); }, pub("nobody"), true,
       {{"fail", "", pub("nobody") + ": cannot be read: No such file or directory", 0}}},
  };
  for (const SigCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh package; otherwise a signature or an altered list from the
    // case before would remain.
    fs::remove_all(root());
    // Calls the base version on purpose: it rebuilds the package only, and the keys made once for
    // this test stay in use.
    IntegrityTest::SetUp();
    c.prepare(*this);
    // In the case without a signature openssl has nothing to verify, so its expected answer is not
    // consulted.
    if (fs::exists(root() / "SHA256SUMS.sig")) {
      EXPECT_EQ(opensslVerifies("vendor"), c.openssl);
    }
    EXPECT_THAT(found(check([&](IntegrityOptions& o) { o.key = c.key; })),
                ::testing::UnorderedElementsAreArray(c.want));
  }
}

// Without a list a given key has nothing to act on. The usual warning stays, and a failure is
// added so that a requested verification does not pass as a mere warning.
TEST_F(SignatureTest, AKeyButNoSha256sumsFails) {
  fs::remove(root() / "SHA256SUMS");
  EXPECT_THAT(found(check([&](IntegrityOptions& o) { o.key = pub("vendor"); })),
              ::testing::UnorderedElementsAre(
                  Found{"warn", "", "no SHA256SUMS: the package's integrity was not verified", 0},
                  Found{"fail", "SHA256SUMS", "missing: there is nothing to verify with " + pub("vendor"), 0}));
}

}  // namespace
}  // namespace orvex::cmd
