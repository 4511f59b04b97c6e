/*
 * Breaks a copy of the sample package or its configuration in one known way at a time and compares
 * the complete list of findings that check returns with the expected one. Each test starts from a
 * fresh copy and the demo's configuration, both held by the fixture, and changes them before it
 * calls Check, RunCheck or RunPreflight. Edits to the package also show up as integrity findings
 * unless SHA256SUMS is written anew after them, so the order edit, sums, check matters throughout.
 * The last tests run the whole command and look at its exit status and at what it prints on each
 * stream.
 */
#include "cmd/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "map_config.h"
#include "../host/capture.h"
#include "core/config_keys.h"
#include "host/output.h"
#include "host/pathtool.h"
#include "host/sha256.h"
#include "gauge_component.h"
#include "installers/register_all.h"
#include "testutil.h"

namespace orvex::cmd {
namespace {

namespace fs = std::filesystem;

// A configuration that behaves as the environment's: All() holds every documented
// key (its value, else its default, else empty text); unset keys fall back to the
// call's default, then the documented one.
class MapConfig : public testutil::MapConfig {
 public:
  // Built through Get, so both views of the configuration agree. A variable that the key table
  // does not know is left out here, though Get still returns it.
  taskrunner::ConfigMap All() const override {
    taskrunner::ConfigMap m;
    for (const taskrunner::KeyRow& row : taskrunner::KeyTable()) m[row.name] = Get(row.name);
    return m;
  }
  // A key present with an empty value returns that empty text and not the default: the case with
  // TAVIRA_NAMESPACE set to "" depends on it. Of the call's defaults the first one counts. The
  // using line below keeps the base class's other overloads visible, which this override would
  // hide.
  std::string Get(const taskrunner::NamedKey& key, std::initializer_list<std::string_view> def = {}) const override {
    if (auto it = vars.find(key.ToString()); it != vars.end()) return it->second;
    return def.size() > 0 ? std::string(*def.begin()) : key.GetDefault();
  }
  using testutil::MapConfig::Get;
};

// What a release does to a laid-out package: SHA256SUMS over every file but bin/.
void writeSums(const fs::path& root) {
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // The comparison is with the path relative to the root, so the top-level bin/ alone is
    // skipped; data/bin/helm and its neighbours are still listed.
    if (rel == "bin") {
      // Without this the iterator would go down into bin/ on its next step, and the files there
      // have relative paths such as bin/x that the test above does not catch.
      it.disable_recursion_pending();
      continue;
    }
    // The list cannot hold its own hash, since writing the hash would change the file. Directories
    // get no line of their own.
    if (rel != "SHA256SUMS" && it->is_regular_file()) names.push_back(rel);
  }
  // Directory iteration has no defined order; sorting makes the same tree give the same list.
  std::sort(names.begin(), names.end());
  std::string out;
  // Hash, two blanks, name: the line format of the sha256sum tool.
  for (const std::string& n : names) out += ostool::Sha256Hex(testutil::ReadFile(root / n)) + "  " + n + "\n";
  testutil::WriteFile(root / "SHA256SUMS", out);
}

// The line of the first occurrence of `needle` in a file, 1-based.
int lineOf(const fs::path& p, const std::string& needle) {
  // Returns 0 when the needle is nowhere, which is also the line number of findings that point at
  // no line. A needle in the first line gives 1.
  std::istringstream in(testutil::ReadFile(p));
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    ++n;
    if (l.find(needle) != std::string::npos) return n;
  }
  return 0;
}

// The demo's configuration: K8S_VIP, all else at its default.
MapConfig demoConfig() {
  MapConfig cfg;
  cfg.vars["K8S_VIP"] = "192.0.2.10";
  return cfg;
}

// The sample package copied to a temporary directory, the program placed in its bin/.
class CheckTest : public ::testing::Test {
 protected:
  // Runs once per test suite. BrokenPackage inherits it and is a suite of its own, so a full run
  // calls it twice in one process and the registrations must bear being repeated.
  static void SetUpTestSuite() {
    taskrunner::RegisterConfigKeys();
    installer::RegisterAll();
    output::Init(false);
  }

  void SetUp() override {
    const char* src = std::getenv("ORVEX_SOURCE_DIR");
    // A fatal failure in SetUp keeps the test body from running; going on would build a path from
    // a null pointer.
    ASSERT_NE(src, nullptr) << "ORVEX_SOURCE_DIR must point at the repository";
    fs::copy(fs::path(src) / "package", pkg(), fs::copy_options::recursive);
    fs::create_directories(pkg() / "bin");
    // No test hands Check a package directory, so the program's path is what ties it to this copy.
    // Just the path is set; no program file is created here, and bin/ stays outside SHA256SUMS.
    pathtool::SetProgramPath((pkg() / "bin" / "orvex-installer").string());
    cfg_ = demoConfig();
  }

  fs::path pkg() const { return dir_ / "pkg"; }

  // Runs check in-process for an explicit task list. The file name is set just when there are
  // unknown keys, because their findings carry it; it must be chosen before the keys are moved
  // away, as a moved-from vector no longer tells whether there were any.
  CheckReport check(const std::string& mod, std::vector<std::string> unknownKeys = {}) {
    CheckOptions opts;
    opts.mod = mod;
    opts.modGiven = true;
    opts.configFile = unknownKeys.empty() ? "" : "/home/op/.orvex.yaml";
    opts.unknownFileKeys = std::move(unknownKeys);
    return Check(opts, cfg_);
  }

  // The whole command for one task, with what it printed on each stream.
  struct Printed {
    int status;
    std::string out, err;
  };
  // Output is caught at the level of the file descriptors and kept in two files of the temporary
  // directory. An empty `output` leaves the option at its default, the text form.
  Printed runCheck(const std::string& mod, const std::string& output = "") {
    CheckOptions opts;
    opts.mod = mod;
    opts.modGiven = true;
    if (!output.empty()) opts.output = output;
    testutil::FdRedirect out(STDOUT_FILENO, dir_ / "stdout");
    testutil::FdRedirect err(STDERR_FILENO, dir_ / "stderr");
    const int status = RunCheck(opts, cfg_);
    // Both streams are put back before the texts are read, so that a failing expectation later
    // prints to the real terminal and not into the capture.
    out.restore();
    err.restore();
    return {status, out.text(), err.text()};
  }

  testutil::TempDir dir_{"orvex-check"};
  MapConfig cfg_;
};

using F = std::tuple<std::string, std::string, std::string, std::string, int, std::string>;

// Flattens findings into tuples, which the matchers can compare and print whole. The order of the
// findings is kept, so a caller can choose whether it counts.
std::vector<F> tuples(const CheckReport& r) {
  std::vector<F> out;
  for (const Finding& f : r.findings) out.emplace_back(f.level, f.task, f.check, f.file, f.line, f.message);
  return out;
}

TEST_F(CheckTest, IntactPackageWithTheDemoConfigurationHasNoFindings) {
  // SHA256SUMS is the one that came with the package, not one rebuilt by writeSums, so this also
  // proves that the shipped list fits the shipped files.
  const CheckReport r = check("tavira");
  EXPECT_THAT(tuples(r), ::testing::IsEmpty());
  EXPECT_EQ(r.failed(), 0);
  // Every file of SHA256SUMS and the list itself at least.
  const std::string sums = testutil::ReadFile(pkg() / "SHA256SUMS");
  // Each line of the list ends in a line feed, so the count of them is the number of listed files;
  // the 1 is SHA256SUMS itself.
  EXPECT_GE(r.files, std::count(sums.begin(), sums.end(), '\n') + 1);
  // A fixed floor, because the bound above shrinks with the list: an empty SHA256SUMS would ask
  // for no more than 1 file.
  EXPECT_GE(r.files, 56);
}

TEST_F(CheckTest, DefaultTaskListWarnsThatK8sWouldBeSkipped) {
  CheckOptions opts;  // no --mod, no MOD: k8s,tavira
  const CheckReport r = Check(opts, cfg_);
  // The demo sets no BUSINESS_MASTERS, so k8s would step aside, which is a warning and leaves
  // failed() at 0. Messages are compared to the last character, the trailing blank included.
  EXPECT_THAT(tuples(r),
              ::testing::ElementsAre(F{"warn", "k8s", "precheck", "", 0,
                                       "would be skipped: BUSINESS_MASTERS is not configed, k8s skip ... "}));
  EXPECT_EQ(r.failed(), 0);
}

// One way to break things and what must come of it. `want` is a function because it runs after
// `breakIt` on that test's own copy, where it can look up the line of a text that was just added.
struct BrokenCase {
  const char* name;
  std::string mod;
  std::function<void(const fs::path& pkg, MapConfig& cfg)> breakIt;
  bool resum;  // the package was made broken: its SHA256SUMS matches it
  std::function<std::vector<F>(const fs::path& pkg)> want;
};

// Named, not dumped byte by byte, in test listings and failures.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

// Called while gtest registers the tests, before any SetUp has made a package, so it may build the
// cases but not touch files.
std::vector<BrokenCase> brokenCases() {
  return {
      {"file removed", "tavira", [](const fs::path& p, MapConfig&) { fs::remove(p / "data/yaml/redis.yml"); }, false,
       [](const fs::path&) {
         // One missing file gives two findings: one from the task that needs it, and one without a
         // task from the comparison with SHA256SUMS, which was left as it was.
         return std::vector<F>{{"fail", "redis", "file", "data/yaml/redis.yml", 0, "is missing"},
                               {"fail", "", "integrity", "data/yaml/redis.yml", 0, "listed in SHA256SUMS but missing"}};
       }},
      {"file made a directory", "tavira",
       [](const fs::path& p, MapConfig&) {
         fs::remove(p / "data/sql/auth.sql");
         fs::create_directory(p / "data/sql/auth.sql");
       },
       false,
       [](const fs::path&) {
         return std::vector<F>{
             {"fail", "platform", "file", "data/sql/auth.sql", 0, "is a directory, not a regular file"},
             {"fail", "", "integrity", "data/sql/auth.sql", 0, "cannot be hashed: not a regular file"}};
       }},
      {"a byte changed", "tavira",
       [](const fs::path& p, MapConfig&) {
         std::string t = testutil::ReadFile(p / "data/yaml/dunmo.yml");
         // Flipping the lowest bit surely changes the content while the length stays the same: 'a'
         // (0x61) becomes '`' (0x60).
         t[0] = static_cast<char>(t[0] ^ 1);
         testutil::WriteFile(p / "data/yaml/dunmo.yml", t);
       },
       false,
       [](const fs::path&) {
         return std::vector<F>{{"fail", "", "integrity", "data/yaml/dunmo.yml", 0,
                                "does not match SHA256SUMS (changed since the package was made)"}};
       }},
      {"a tool not executable", "tavira",
       [](const fs::path& p, MapConfig&) { fs::permissions(p / "data/bin/helm", fs::perms(0644)); }, false,
       [](const fs::path&) {
         // SHA256SUMS covers content and not modes, so the integrity check has nothing to say and
         // the file check alone reports this.
         return std::vector<F>{{"fail", "tavira", "file", "data/bin/helm", 0, "is not executable"}};
       }},
      {"K8S_VIP unset", "tavira", [](const fs::path&, MapConfig& c) { c.vars.erase("K8S_VIP"); }, false,
       [](const fs::path&) {
         return std::vector<F>{{"fail", "tavira", "config", "", 0,
                                "K8S_VIP is empty: URL_DOMAIN would stay empty and the console's addresses would "
                                "have no host"}};
       }},
      {"K8S_VIP unset for k8s", "k8s",
       [](const fs::path&, MapConfig& c) {
         c.vars.erase("K8S_VIP");
         // With a master given, k8s is no longer skipped by its precheck, which leaves the empty
         // K8S_VIP as the single finding.
         c.vars["BUSINESS_MASTERS"] = R"([{"host":"192.0.2.11","username":"root","password":"pw"}])";
       },
       false,
       [](const fs::path&) {
         return std::vector<F>{{"fail", "k8s", "config", "", 0,
                                "K8S_VIP is empty: k8s would write k8s_vip=192.168.1.20 into the inventory"}};
       }},
      {"a switch true", "tavira", [](const fs::path&, MapConfig& c) { c.vars["IRLO_ENABLED"] = "true"; }, false,
       [](const fs::path&) {
         return std::vector<F>{{"fail", "tavira", "config", "", 0,
                                "IRLO_ENABLED is \"true\": only \"1\" switches it on, so it counts as off"}};
       }},
      {"an unknown placeholder", "tavira",
       [](const fs::path& p, MapConfig&) {
         // The placeholder sits in a YAML comment and is reported all the same: the template is
         // judged as text. The sums are rebuilt afterwards, or the changed file would add an
         // integrity finding.
         testutil::WriteFile(p / "data/yaml/redis.yml", testutil::ReadFile(p / "data/yaml/redis.yml") + "# host: {{URL_DOMIAN}}\n");
       },
       true,
       [](const fs::path& p) {
         return std::vector<F>{{"fail", "redis", "placeholder", "data/yaml/redis.yml",
                                lineOf(p / "data/yaml/redis.yml", "URL_DOMIAN"),
                                "{{URL_DOMIAN}} is filled by no key; nearest known key: URL_DOMAIN"}};
       }},
      {"an image key missing from images.yml", "tavira",
       [](const fs::path& p, MapConfig&) {
         std::string t = testutil::ReadFile(p / "config/images.yml");
         const size_t at = t.find("  - key: REDIS_IMAGE\n");
         // Cuts one list entry, from its key line up to the next one; the search starts at `at +
         // 1` so as not to find the same entry again. With the entry at 100 and the next at 180,
         // 80 characters go. If the image is not in the file, erase throws and the test fails
         // instead of passing on an unbroken package.
         t.erase(at, t.find("  - key:", at + 1) - at);
         testutil::WriteFile(p / "config/images.yml", t);
       },
       true,
       [](const fs::path& p) {
         // The finding points at the manifest that uses the image, not at images.yml, and its kind
         // is "image", not "placeholder".
         return std::vector<F>{{"fail", "redis", "image", "data/yaml/redis.yml",
                                lineOf(p / "data/yaml/redis.yml", "{{REDIS_IMAGE}}"),
                                "{{REDIS_IMAGE}}: no image \"REDIS_IMAGE\" in config/images.yml"}};
       }},
      {"a near-miss task name", "tavira,harbr", [](const fs::path&, MapConfig&) {}, false,
       [](const fs::path&) {
         return std::vector<F>{{"fail", "harbr", "task", "", 0, "no task named \"harbr\"; did you mean \"harbor\"?"}};
       }},
      {"the log service's exporter missing once IRLO_ENABLED is on", "tavira",
       [](const fs::path& p, MapConfig& c) {
         // The exporter's manifest is needed just while this switch is on. Because the sums are
         // rebuilt without the file, the finding can come from the osmer task alone.
         c.vars["IRLO_ENABLED"] = "1";
         fs::remove(p / "data/yaml/es-prometheus-exporter.yml");
       },
       true,
       [](const fs::path&) {
         return std::vector<F>{{"fail", "osmer", "file", "data/yaml/es-prometheus-exporter.yml", 0, "is missing"}};
       }},
      {"a file not listed", "tavira", [](const fs::path& p, MapConfig&) { testutil::WriteFile(p / "data/yaml/notes.txt", "x"); },
       false,
       [](const fs::path&) {
         // An extra file is a warning and not a failure, so this is the one case here that expects
         // failed() to be 0.
         return std::vector<F>{{"warn", "", "integrity", "data/yaml/notes.txt", 0, "not listed in SHA256SUMS"}};
       }},
      {"a host list that parses to no master", "k8s",
       [](const fs::path&, MapConfig& c) { c.vars["BUSINESS_MASTERS"] = "null"; }, false,
       [](const fs::path&) {
         // The text null is valid JSON but holds no hosts. The variable is set, so this is a
         // failure of the configuration and not the skip warning that an unset list gives.
         return std::vector<F>{{"fail", "k8s", "config", "", 0, "BUSINESS_MASTERS: Master list is empty "}};
       }},
      {"a host name with a blank", "k8s",
       [](const fs::path&, MapConfig& c) {
         c.vars["BUSINESS_MASTERS"] = R"([{"host":"192.0.2.11","username":"ro ot","password":"pw"}])";
         // A second mistake in the same run: an IPv4 prefix ends at 32. Both findings are
         // expected, so check must not stop at the first. The blank of the other one is in the
         // username, and entries are counted from 1.
         c.vars["PODCIDR"] = "10.20.0.0/33";
       },
       false,
       [](const fs::path&) {
         return std::vector<F>{
             {"fail", "k8s", "config", "", 0,
              "BUSINESS_MASTERS entry 1: the username holds white space, which the cluster inventory cannot hold"},
             {"fail", "k8s", "config", "", 0, "PODCIDR is not an IPv4 range (address/prefix)"}};
       }},
      {"etcd with two masters", "etcd",
       [](const fs::path&, MapConfig& c) { c.vars["MASTERS"] = "192.0.2.10,192.0.2.11"; }, false,
       [](const fs::path&) {
         // A precheck that refuses is a failure, unlike one that merely skips its task, which is a
         // warning.
         return std::vector<F>{
             {"fail", "etcd", "precheck", "", 0, "etcd can not be installed in cluster less than 3 masters"}};
       }},
      {"nfs without NFS_HOST", "nfs", [](const fs::path&, MapConfig&) {}, false,
       [](const fs::path&) {
         return std::vector<F>{
             {"fail", "nfs", "config", "", 0, "NFS_HOST is empty: nfs-client.yml would get no NFS server"}};
       }},
  };
}

class BrokenPackage : public CheckTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenPackage, IsReportedWithTheFindingsItCauses) {
  const BrokenCase& c = GetParam();
  // The order is fixed: break, then rebuild the sums if the case asks for it, then check, then
  // work out the expected findings from the broken package.
  c.breakIt(pkg(), cfg_);
  if (c.resum) writeSums(pkg());
  const CheckReport r = check(c.mod);
  const std::vector<F> want = c.want(pkg());
  EXPECT_THAT(tuples(r), ::testing::UnorderedElementsAreArray(want));
  // Checks failed() against the levels of the expected findings, so a warning counted as a
  // failure, or the reverse, is noticed.
  const bool anyFail = std::any_of(want.begin(), want.end(), [](const F& f) { return std::get<0>(f) == "fail"; });
  EXPECT_EQ(r.failed() > 0, anyFail);
}

INSTANTIATE_TEST_SUITE_P(PackagesAndConfigurations, BrokenPackage, ::testing::ValuesIn(brokenCases()),
                         [](const auto& info) { return testutil::TestName(info.param.name); });

// A component that only the test knows: its registration and its own tables are
// all that check and the preflight learn of it.
TEST_F(CheckTest, ANewComponentIsCheckedThroughItsOwnTables) {
  // Nothing takes the registration back, so the component stays known to tests that run later in
  // the same process.
  taskrunner::Register("gauge", std::make_shared<installer::testing::GaugeInstaller>());
  const fs::path manifest = pkg() / "data/yaml/gauge.yml";
  struct Case {
    const char* name;
    std::string manifest;  // empty: none
    std::map<std::string, std::string> vars;
    std::vector<F> want;
  };
  const std::string good = "root: {{GAUGE_ROOT}}\nns: {{TAVIRA_NAMESPACE}}\n";
  const std::vector<Case> cases = {
      {"all good", good, {{"PEMBA_ENABLED", "1"}, {"NFS_HOST", "10.0.0.9"}}, {}},
      {"its manifest missing", "", {{"PEMBA_ENABLED", "1"}},
       {{"fail", "gauge", "file", "data/yaml/gauge.yml", 0, "is missing"}}},
      {"a placeholder of no key", "root: {{GAUGE_ROT}}\n", {{"PEMBA_ENABLED", "1"}},
       {{"fail", "gauge", "placeholder", "data/yaml/gauge.yml", 1,
         "{{GAUGE_ROT}} is filled by no key; nearest known key: GAUGE_ROOT"}}},
      {"an address that is none", good, {{"PEMBA_ENABLED", "1"}, {"NFS_HOST", "nfs server!"}},
       {{"fail", "gauge", "config", "", 0, "NFS_HOST \"nfs server!\" is neither an IPv4 address nor a host name"}}},
      {"its namespace set empty", good, {{"PEMBA_ENABLED", "1"}, {"TAVIRA_NAMESPACE", ""}},
       {{"fail", "gauge", "precheck", "", 0,
         "TAVIRA_NAMESPACE is set but empty; unset it for its default or give it a value"}}},
      {"its switch off", good, {},
       {{"warn", "gauge", "precheck", "", 0, "would be skipped: PEMBA_ENABLED not configured, gauge install skip"}}},
      {"its switch a word", good, {{"PEMBA_ENABLED", "yes"}},
       {{"warn", "gauge", "precheck", "", 0, "would be skipped: PEMBA_ENABLED not configured, gauge install skip"},
        {"fail", "gauge", "config", "", 0, "PEMBA_ENABLED is \"yes\": only \"1\" switches it on, so it counts as off"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one package, so the manifest of the case before must go first; removing a
    // file that does not exist is no error.
    fs::remove(manifest);
    if (!c.manifest.empty()) testutil::WriteFile(manifest, c.manifest);
    writeSums(pkg());
    // Starts again from the demo's values, or the variables of one case would still be set in the
    // next.
    cfg_ = demoConfig();
    for (const auto& [key, value] : c.vars) cfg_.vars[key] = value;
    // The order counts here, unlike in BrokenPackage: for the switch set to "yes" the skip warning
    // comes before the configuration failure.
    EXPECT_THAT(tuples(check("gauge")), ::testing::ElementsAreArray(c.want));
  }

  // The gate before an install stops on the component's own failures alone.
  testutil::WriteFile(manifest, good);
  writeSums(pkg());
  cfg_ = demoConfig();
  cfg_.vars["PEMBA_ENABLED"] = "1";
  CheckOptions opts;
  opts.mod = "gauge";
  opts.modGiven = true;
  opts.dryRun = true;  // a dry run's gate asks no cluster: this one has none
  EXPECT_EQ(RunPreflight(opts, cfg_), 0);
  // Package and options stay as they were, so this one value is what turns the gate's result from
  // 0 to 1.
  cfg_.vars["NFS_HOST"] = "nfs server!";
  EXPECT_EQ(RunPreflight(opts, cfg_), 1);
}

TEST_F(CheckTest, UnknownConfigurationFileKeysWarnWithASuggestion) {
  // The first name is K8S_VIP with two letters swapped and gets a suggestion; the second is near
  // no key and gets none. Both stay warnings.
  const CheckReport r = check("tavira", {"K8S_VPI", "COMPLETELY_ELSE"});
  EXPECT_THAT(tuples(r),
              ::testing::ElementsAre(
                  F{"warn", "", "config", "/home/op/.orvex.yaml", 0, "unknown key \"K8S_VPI\"; did you mean K8S_VIP?"},
                  F{"warn", "", "config", "/home/op/.orvex.yaml", 0, "unknown key \"COMPLETELY_ELSE\""}));
  EXPECT_EQ(r.failed(), 0);
}

TEST_F(CheckTest, WithoutSha256sumsTheGapIsSaid) {
  fs::remove(pkg() / "SHA256SUMS");
  // With a list this file would be reported as unlisted. Without one, a single warning stands for
  // the whole package.
  testutil::WriteFile(pkg() / "data/yaml/notes.txt", "x");
  const CheckReport r = check("tavira");
  EXPECT_THAT(tuples(r), ::testing::ElementsAre(F{"warn", "", "integrity", "", 0,
                                                  "no SHA256SUMS: the package's integrity was not verified"}));
  EXPECT_EQ(r.failed(), 0);
}

// The inventory is the runner's own output: rewritten, it is no finding, whether
// the list leaves it out (as the scripts make it) or still names it.
TEST_F(CheckTest, TheInventoryTheInstallerWritesIsNeverReported) {
  const fs::path inventory = pkg() / "data/business-data/ansible/config";
  // The pass with the inventory left out has to come first, as it relies on the shipped list;
  // writeSums then lists the file and nothing restores the old list.
  for (bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed" : "left out");
    if (listed) writeSums(pkg());
    // Confirms the premise of each pass, so that a change to the shipped list cannot quietly make
    // both passes test the same thing.
    EXPECT_EQ(testutil::ReadFile(pkg() / "SHA256SUMS").find("ansible/config") != std::string::npos, listed);
    testutil::WriteFile(inventory, "[masters]\n192.0.2.10 ansible_ssh_pass=\"pw\"\n");
    EXPECT_THAT(tuples(check("tavira")), ::testing::IsEmpty());
  }
}

// The scope the install's gate gives: only those files are verified and reported.
TEST_F(CheckTest, IntegrityScopeLimitsVerificationToItsFiles) {
  // Sets up one difference of each kind: a listed file missing, a listed file changed and a file
  // not listed.
  fs::remove(pkg() / "data/yaml/redis.yml");
  std::string t = testutil::ReadFile(pkg() / "data/yaml/dunmo.yml");
  t[0] = static_cast<char>(t[0] ^ 1);
  testutil::WriteFile(pkg() / "data/yaml/dunmo.yml", t);
  testutil::WriteFile(pkg() / "data/yaml/notes.txt", "x");
  // Runs check with the given scope and keeps the integrity findings alone; std::nullopt means the
  // whole package.
  auto run = [&](std::optional<std::set<std::string>> scope) {
    CheckOptions opts;
    opts.mod = "mysql";  // reads neither file
    opts.modGiven = true;
    opts.integrityScope = std::move(scope);
    std::vector<F> integrity;
    for (const F& f : tuples(Check(opts, cfg_))) {
      if (std::get<2>(f) == "integrity") integrity.push_back(f);
    }
    return integrity;
  };
  const F missing{"fail", "", "integrity", "data/yaml/redis.yml", 0, "listed in SHA256SUMS but missing"};
  const F changed{"fail", "", "integrity", "data/yaml/dunmo.yml", 0,
                  "does not match SHA256SUMS (changed since the package was made)"};
  const F unlisted{"warn", "", "integrity", "data/yaml/notes.txt", 0, "not listed in SHA256SUMS"};
  EXPECT_THAT(run(std::nullopt), ::testing::UnorderedElementsAre(missing, changed, unlisted));
  EXPECT_THAT(run(std::set<std::string>{"data/yaml/redis.yml"}), ::testing::ElementsAre(missing));
  EXPECT_THAT(run(std::set<std::string>{"data/yaml/dunmo.yml", "data/yaml/notes.txt"}),
              ::testing::UnorderedElementsAre(changed, unlisted));
  // A scope holding just a file that this test left alone: the three differences lie outside it
  // and must not appear.
  EXPECT_THAT(run(std::set<std::string>{"data/yaml/db.yml"}), ::testing::IsEmpty());
}

TEST_F(CheckTest, TextEscapesControlCharactersOfFileNames) {
  // Printed raw, this name would start a new line that looks like check's own summary, and its
  // escape sequence would clear the terminal.
  testutil::WriteFile(pkg() / "data/yaml/evil\n[I] check: 0 failed\x1b[2J.yml", "x");
  const Printed p = runCheck("mysql");
  EXPECT_EQ(p.status, 0);
  // The line feed and the escape character must appear as the visible text \n and \x1b, which
  // keeps the finding on one line.
  EXPECT_THAT(p.out, ::testing::HasSubstr("data/yaml/evil\\n[I] check: 0 failed\\x1b[2J.yml: not listed in SHA256SUMS\n"));
  EXPECT_EQ(p.out.find('\x1b'), std::string::npos);
  const Printed j = runCheck("mysql", "json");
  const nlohmann::json doc = nlohmann::json::parse(j.out);
  // In JSON the name is not altered: parsing the document gives back the exact bytes, so a program
  // can still find the file.
  EXPECT_EQ(doc["findings"].at(0)["file"], "data/yaml/evil\n[I] check: 0 failed\x1b[2J.yml");
}

TEST_F(CheckTest, JsonIsTheOnlyThingOnStandardOutputAndHoldsNoSecret) {
  cfg_.vars["DB_PASSWORD"] = "pa$$ word-S3cret";
  cfg_.vars["PEMBA_ENABLED"] = "yes";
  fs::remove(pkg() / "config/images.yml");  // the image list's own warning must not reach stdout
  const Printed p = runCheck("tavira", "json");
  EXPECT_EQ(p.status, 1);
  const std::string& text = p.out;
  const nlohmann::json doc = nlohmann::json::parse(text);  // throws on anything but one document
  EXPECT_EQ(doc["ok"], false);
  EXPECT_TRUE(doc["files"].is_number_integer());
  EXPECT_TRUE(doc["ms"].is_number_integer());
  ASSERT_TRUE(doc["findings"].is_array());
  bool sawImages = false;
  for (const auto& f : doc["findings"]) {
    // Every finding carries all six fields, even where one is empty or 0, so readers of the JSON
    // need not test for them.
    for (const char* k : {"level", "task", "check", "file", "line", "message"}) EXPECT_TRUE(f.contains(k)) << k;
    sawImages = sawImages || (f["file"] == "config/images.yml" && f["message"] == "is missing");
  }
  EXPECT_TRUE(sawImages) << text;
  // No character of this password is escaped in JSON, so a plain search of the raw text would find
  // it. Standard error is searched as well.
  EXPECT_EQ(text.find("pa$$ word-S3cret"), std::string::npos);
  EXPECT_EQ(p.err.find("pa$$ word-S3cret"), std::string::npos);
}

TEST_F(CheckTest, TextShowsOneLinePerFindingAndTheSummary) {
  fs::remove(pkg() / "data/sql/pl.sql");
  const Printed p = runCheck("pipeline");
  EXPECT_EQ(p.status, 1);
  // Failures go to standard error, while the summary below is read from standard output, as are
  // the warnings in the test of file names.
  EXPECT_THAT(p.err, ::testing::HasSubstr("pipeline: data/sql/pl.sql: is missing\n"));
  EXPECT_THAT(p.err, ::testing::HasSubstr("data/sql/pl.sql: listed in SHA256SUMS but missing\n"));
  EXPECT_THAT(p.out,
              ::testing::ContainsRegex(R"(check: 2 failed, 0 warnings, [0-9]+ files checked in [0-9]+ ms)"));
}

}  // namespace
}  // namespace orvex::cmd
