/*
 * Checks how the program finds its own package directories from the path it was started by, and
 * how it makes the private scratch directory it works in. The location tests set a program path,
 * often after changing the working directory or $PWD, then compare the derived directories with a
 * package laid out in a temp dir. The scratch tests prepare a path, call the maker on it and
 * inspect the result on disk. Program path, working directory and environment belong to the whole
 * process, so a fixture saves or resets them around each test that touches them.
 */
#include "host/pathtool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testutil.h"

namespace orvex::pathtool {
namespace {

namespace fs = std::filesystem;

// A fresh directory named with its links resolved, as the program sees it.
class TempDir {
 public:
  // Plain joining, with no cleaning: an empty rel gives the directory with a trailing slash, which
  // chdir accepts.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_, whose initializer reads it: members are built in declaration
  // order.
  testutil::TempDir dir_{"orvex-pathtool-"};
  // Canonical because getcwd reports a path free of links; if the temp root were itself reached
  // through a link, the expected strings would not match.
  std::string path_ = fs::canonical(dir_.path()).string();
};

// Runs each test in a temp dir; puts back the working directory, $PWD and the
// program path afterwards.
class PathtoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A descriptor, not a path, is kept: fchdir returns to the same directory whatever its name
    // has become.
    cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(cwd_, 0);
    // getenv gives null for an unset variable, and the optional keeps that apart from an empty
    // value. The text is copied because the pointer may not outlive the unsetenv below.
    if (const char* pwd = std::getenv("PWD")) pwd_ = pwd;
    ::unsetenv("PWD");
  }
  void TearDown() override {
    // Runs before tmp is destroyed, as gtest calls TearDown ahead of the fixture's destructor, so
    // the process is out of the directory when it is removed.
    EXPECT_EQ(::fchdir(cwd_), 0);
    ::close(cwd_);
    if (pwd_) ::setenv("PWD", pwd_->c_str(), 1);
    SetProgramPath("");
  }

  // Lays out <tmp>/pkg/{bin,data,config} with the program in bin, and
  // <tmp>/usr/bin/orvex-installer as a link to it.
  void makePackage() {
    // The usr tree gets no data or config directory: locations are computed from the path alone,
    // and a test expects usr/data/yaml all the same.
    for (const char* d : {"pkg/bin", "pkg/data", "pkg/config", "usr/bin"}) fs::create_directories(tmp / d);
    std::ofstream(tmp / "pkg/bin/orvex-installer") << "#!/bin/sh\n";
    fs::create_symlink(tmp / "pkg/bin/orvex-installer", tmp / "usr/bin/orvex-installer");
  }

  TempDir tmp;
  int cwd_ = -1;
  std::optional<std::string> pwd_;
};

// Cleaning works on the text and never looks at the disk. A ".." drops the element before it,
// stays when a relative path has none left, and vanishes at the root: "a/../.." becomes "..",
// while "/a/b/../../.." becomes "/".
TEST(PathtoolClean, Lexical) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"./", "."},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"../../x", "../../x"},
      {"a/../..", ".."},
      {"a/b/../../c/..", "."},
      {"/opt/pkg/bin/../data/yaml/", "/opt/pkg/data/yaml"},
      {"/opt/pkg/bin/.././../config//", "/opt/config"},
      {"x/..y/.z", "x/..y/.z"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "input: " << c.in;
}

TEST_F(PathtoolTest, LocationsForAnAbsoluteProgramPath) {
  SetProgramPath("/opt/pkg/bin/orvex-installer");
  EXPECT_EQ(Abs(), "/opt/pkg/bin");
  // Asked twice on purpose: a repeated call must give the same answer.
  EXPECT_EQ(Abs(), "/opt/pkg/bin");
  EXPECT_EQ(YamlPath(), "/opt/pkg/data/yaml");
  EXPECT_EQ(SqlPath(), "/opt/pkg/data/sql");
  EXPECT_EQ(BusPath(), "/opt/pkg/data/business-data");
  EXPECT_EQ(BinPath(), "/opt/pkg/data/bin");
  EXPECT_EQ(VolumePath(), "/opt/pkg/data/volume");
  EXPECT_EQ(ConfigPath(), "/opt/pkg/config");
  EXPECT_EQ(ChartPath(), "/opt/pkg/data/chart");
  EXPECT_EQ(PackageRoot(), "/opt/pkg");
}

// The parent of the root is the root itself, so "/" with "../data/yaml" gives "/data/yaml",
// without a doubled slash.
TEST_F(PathtoolTest, ProgramInTheRootDirectory) {
  SetProgramPath("/orvex-installer");
  EXPECT_EQ(Abs(), "/");
  EXPECT_EQ(YamlPath(), "/data/yaml");
  EXPECT_EQ(ConfigPath(), "/config");
  EXPECT_EQ(PackageRoot(), "/");
}

TEST_F(PathtoolTest, BaseFollowsHowTheProgramWasInvoked) {
  makePackage();
  struct Case {
    std::string argv0;  // "@" stands for the temp dir
    std::string cwd;    // relative to the temp dir
    std::string base, yaml, config;
  };
  const std::vector<Case> cases = {
      {"@/pkg/bin/orvex-installer", "", "pkg/bin", "pkg/data/yaml", "pkg/config"},
      {"./orvex-installer", "pkg/bin", "pkg/bin", "pkg/data/yaml", "pkg/config"},
      {"../bin/orvex-installer", "pkg/data", "pkg/bin", "pkg/data/yaml", "pkg/config"},
      {"bin//./orvex-installer", "pkg", "pkg/bin", "pkg/data/yaml", "pkg/config"},
      // By its bare name through the search path: the working directory is the base.
      {"orvex-installer", "pkg/data", "pkg/data", "pkg/data/yaml", "pkg/config"},
      // Through a link: the link's directory, not the target's.
      {"@/usr/bin/orvex-installer", "", "usr/bin", "usr/data/yaml", "usr/config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0 + " from " + c.cwd);
    std::string argv0 = c.argv0;
    // Only a leading "@" is replaced, which makes the path absolute; the working directory then
    // plays no part in the result.
    if (argv0.starts_with("@")) argv0.replace(0, 1, tmp.path());
    // $PWD is unset here, so a relative program path is resolved against the real working
    // directory: "../bin/orvex-installer" from pkg/data gives pkg/bin.
    ASSERT_EQ(::chdir((tmp / c.cwd).c_str()), 0);
    SetProgramPath(argv0);
    EXPECT_EQ(Abs(), tmp / c.base);
    EXPECT_EQ(YamlPath(), tmp / c.yaml);
    EXPECT_EQ(ConfigPath(), tmp / c.config);
  }
}

// Both names lead to one directory, and getcwd would report pkg/bin. Only $PWD still carries the
// name with the link in it.
TEST_F(PathtoolTest, WorkingDirectoryReachedThroughALinkIsNotResolved) {
  makePackage();
  fs::create_directory_symlink(tmp / "pkg", tmp / "current");
  ASSERT_EQ(::chdir((tmp / "current/bin").c_str()), 0);
  SetProgramPath("./orvex-installer");

  ::setenv("PWD", (tmp / "current/bin").c_str(), 1);
  EXPECT_EQ(Abs(), tmp / "current/bin");
  EXPECT_EQ(YamlPath(), tmp / "current/data/yaml");

  // A $PWD that names another directory is not trusted.
  ::setenv("PWD", (tmp / "usr/bin").c_str(), 1);
  EXPECT_EQ(Abs(), tmp / "pkg/bin");
}

TEST_F(PathtoolTest, UnreadableWorkingDirectoryGivesLocationsUnderTheRoot) {
  fs::create_directory(tmp / "gone");
  ASSERT_EQ(::chdir((tmp / "gone").c_str()), 0);
  // Linux lets a process remove the directory it stands in; getcwd fails from then on.
  ASSERT_EQ(::rmdir((tmp / "gone").c_str()), 0);

  SetProgramPath("./orvex-installer");
  EXPECT_EQ(Abs(), "");
  EXPECT_EQ(YamlPath(), "/data/yaml");
  EXPECT_EQ(ChartPath(), "/data/chart");
  EXPECT_EQ(ConfigPath(), "/config");

  // An absolute program path needs no working directory, so it works even from the removed one.
  SetProgramPath("/opt/pkg/bin/orvex-installer");
  EXPECT_EQ(Abs(), "/opt/pkg/bin");
}

TEST_F(PathtoolTest, TmpPathIsPerProcess) { EXPECT_EQ(TmpPath(), "/tmp/" + std::to_string(::getpid())); }

// Scopes nest: each one's end brings back the path that was in force when it began, down to the
// per-process default.
TEST_F(PathtoolTest, ScopedScratchDirStandsInUntilItGoes) {
  const std::string own = TmpPath();
  {
    const ScopedScratchDir outer("/srv/scratch-a");
    EXPECT_EQ(TmpPath(), "/srv/scratch-a");
    {
      const ScopedScratchDir inner("/srv/scratch-b");
      EXPECT_EQ(TmpPath(), "/srv/scratch-b");
    }
    EXPECT_EQ(TmpPath(), "/srv/scratch-a");
  }
  EXPECT_EQ(TmpPath(), own);
}

TEST_F(PathtoolTest, ScratchDirIsMadeOwnerOnlyWithItsParents) {
  const std::string scratch = tmp / "a/b/scratch";
  ASSERT_FALSE(MakeScratchDirAt(scratch));

  for (const std::string& dir : {tmp / "a", tmp / "a/b", scratch}) {
    struct stat st;
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    // Mask 077 covers every group and other bit, so the parents made on the way must be as closed
    // as the directory itself.
    EXPECT_EQ(st.st_mode & 077, 0u) << dir;
    EXPECT_EQ(st.st_uid, ::geteuid()) << dir;
  }
}

// A safe existing one was left by an earlier process of the same id: its files are
// moved aside whole, owner-only, and the run gets an empty directory of its own.
TEST_F(PathtoolTest, ExistingOwnerOnlyScratchDirIsMovedAside) {
  const std::string scratch = tmp / "scratch";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  std::ofstream(scratch + "/dry-run.sh") << "kubectl apply\n";
  std::ofstream(scratch + "/DB_PASSWORD_1.secret") << "earlier run's\n";

  std::string aside;
  EXPECT_FALSE(MakeScratchDirAt(scratch, &aside));
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // name is left open.
  EXPECT_EQ(aside.rfind(scratch + ".stale-", 0), 0u) << aside;
  EXPECT_TRUE(fs::is_empty(scratch));
  EXPECT_EQ(testutil::ReadFile(aside + "/dry-run.sh"), "kubectl apply\n");
  EXPECT_EQ(testutil::ReadFile(aside + "/DB_PASSWORD_1.secret"), "earlier run's\n");
  for (const std::string& dir : {scratch, aside}) {
    struct stat st;
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    // Mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  // A fresh one is not moved.
  std::string none;
  // fs::remove deletes a directory only when it is empty, as was checked above.
  fs::remove(scratch);
  EXPECT_FALSE(MakeScratchDirAt(scratch, &none));
  EXPECT_EQ(none, "");
}

// A regular file as parent makes creation fail even for root. No error comes back, so a caller
// cannot take an empty Error as proof that the directory exists.
TEST_F(PathtoolTest, ScratchDirCreationFailureIsSilent) {
  std::ofstream(tmp / "file") << "x";
  EXPECT_FALSE(MakeScratchDirAt(tmp / "file/scratch"));
  EXPECT_FALSE(fs::exists(tmp / "file/scratch"));
}

TEST_F(PathtoolTest, UnsafeExistingScratchDirIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"symlink",
       [&](const std::string& p) {
         fs::create_directory(tmp / "elsewhere");
         // The link's target is itself owner-only, leaving the link as the one reason to refuse.
         fs::permissions(tmp / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(tmp / "elsewhere", p);
       },
       "is a symbolic link"},
      {"file", [](const std::string& p) { std::ofstream(p) << "x"; }, "is not a directory"},
      {"mode0755", [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0755);
       },
       "is open to group or others (mode 0755)"},
      {"mode0701", [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0701);
       },
       "is open to group or others (mode 0701)"},
      {"foreign",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         // Giving a directory away needs root. ASSERT returns from this lambda only, which is why
         // the lambda must return void.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "needs root";
       },
       "is owned by user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scratch = tmp / c.name;
    c.make(scratch);
    // Taken before and after, with lstat so that a link is compared and not its target: a refusal
    // must not repair the mode or owner.
    struct stat before, after;
    ASSERT_EQ(::lstat(scratch.c_str(), &before), 0);

    const Error err = MakeScratchDirAt(scratch);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(scratch), std::string::npos) << err;
    EXPECT_NE(err.message().find(c.reason), std::string::npos) << err;

    ASSERT_EQ(::lstat(scratch.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

}  // namespace
}  // namespace orvex::pathtool
