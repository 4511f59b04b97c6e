/*
 * Follows the host check along its whole path. A probe script prints key=value lines on a host,
 * ParseFacts turns them into HostFacts, Judge weighs each HostResult against the limits from
 * ReadHostLimits, and HostTable draws the findings as one line per host. The Judge and table tests
 * start from goodHost and spoil single facts, so that a finding can be traced to one cause. Only
 * the ProbeScript tests start a shell; the others work on values in memory.
 */
#include "preflight/hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/config_keys.h"
#include "map_config.h"
#include "preflight/host_probe.h"
#include "preflight/host_table.h"
#include "testutil.h"

namespace orvex::preflight {
namespace {

using ::testing::HasSubstr;

// The start of the check in seconds, from which the tests' times are counted. The answer of
// goodHost arrives 3 s later with a clock reading of 2.5 s after the start, which lies inside that
// span and so counts as no drift.
constexpr double kStarted = 1000.0;

// A host that passes every check with the default limits.
HostResult goodHost(const std::string& host = "10.0.0.1", bool master = true) {
  HostResult r;
  r.host = host;
  r.master = master;
  r.outcome = HostResult::kAnswered;
  r.arrived = kStarted + 3;
  HostFacts& f = r.facts;
  f.uid = 0;
  f.osID = "debian";
  f.osVersion = "12";
  // Derived from the address so that several good hosts differ; a shared name would be a finding.
  f.name = "n-" + host;
  f.cpus = 4;
  // Sizes are in KiB: 8 * 1024 * 1024 KiB are 8 GiB, twice the default minimum, and the 100 GiB of
  // disk below are twice theirs.
  f.memKiB = 8LL * 1024 * 1024;
  f.swapKiB = 0;
  f.diskKiB = 100LL * 1024 * 1024;
  f.diskPath = "/data";
  // The host's own address has to be in this list, or the address check would fail.
  f.addresses = {"127.0.0.1", host};
  // Port 22 is in neither of the default port lists, so a listening SSH server is no finding.
  f.listening = {22};
  f.time = kStarted + 2.5;
  return r;
}

// The lines end in a carriage return and a newline, and no value may keep the carriage return: the
// exact comparisons below would fail on "rocky" with one attached.
TEST(ParseFacts, ReadsTheProbesLinesAsATerminalReturnsThem) {
  const HostFacts f = ParseFacts(
      "uid=0\r\nos_id=rocky\r\nos_like=rhel centos fedora\r\nos_version=8.6\r\nname=m1\r\ncpus=8\r\n"
      "mem_kib=16318240\r\nswap_kib=0\r\ndisk_path=/data\r\ndisk_kib=52428800\r\n"
      "addresses=127.0.0.1 10.0.0.1 \r\nlisten=0016 1A0B 0CEA zz \r\ntime=1797491854.772618782\r\n");
  EXPECT_EQ(f.uid, 0);
  EXPECT_EQ(f.osID, "rocky");
  EXPECT_EQ(f.osLike, "rhel centos fedora");
  EXPECT_EQ(f.osVersion, "8.6");
  EXPECT_EQ(f.name, "m1");
  EXPECT_EQ(f.cpus, 8);
  EXPECT_EQ(f.memKiB, 16318240);
  EXPECT_EQ(f.swapKiB, 0);
  EXPECT_EQ(f.diskPath, "/data");
  EXPECT_EQ(f.diskKiB, 52428800);
  // The blank at the end of the input line adds no empty address.
  EXPECT_EQ(f.addresses, (std::vector<std::string>{"127.0.0.1", "10.0.0.1"}));
  // The probe gives ports in hexadecimal: 0016 is 22, 1A0B is 6667 and 0CEA is 3306. "zz" is no
  // such number and is dropped without spoiling the rest.
  EXPECT_EQ(f.listening, (std::set<int>{22, 6667, 3306}));
  EXPECT_DOUBLE_EQ(f.time, 1797491854.772618782);
}

// Unreported is -1 for the counts and sizes and 0 for the time. Zero could not serve for the
// former, since uid 0 is root and swap 0 means off. The -3 is a number but not a possible count,
// so it becomes -1 as well, and the line without an equals sign is passed over.
TEST(ParseFacts, LeavesWhatIsMissingOrMalformedUnreported) {
  const HostFacts f = ParseFacts("uid=x\ncpus=-3\nmem_kib=\ntime=soon\nnoise\n");
  EXPECT_EQ(f.uid, -1);
  EXPECT_EQ(f.cpus, -1);
  EXPECT_EQ(f.memKiB, -1);
  EXPECT_EQ(f.swapKiB, -1);
  EXPECT_EQ(f.time, 0);
}

// One change to a good host and the single finding it must cause.
struct JudgeCase {
  const char* name;
  // Gets the whole result and not just the facts, since some cases alter the outcome, the role,
  // the host or the arrival time.
  std::function<void(HostResult&)> change;
  const char* check;  // nullptr: no finding at all
  const char* level;
  // Needs to be only a part of the finding's message, whereas check and level must match exactly.
  const char* message;
};

class JudgeOneHost : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeOneHost, FindsWhatIsWrongAndNothingElse) {
  const JudgeCase& c = GetParam();
  HostResult r = goodHost();
  c.change(r);
  const std::vector<HostFinding> found = Judge({r}, HostLimits{}, kStarted);
  if (!c.check) {
    // GoogleTest evaluates the streamed text only when the expectation fails, and then the list
    // has a front element.
    EXPECT_TRUE(found.empty()) << found.front().check << ": " << found.front().message;
    return;
  }
  // A wrong size may also be zero, so the text looks at the elements only after asking whether
  // there are any. With several findings it shows the first and the last.
  ASSERT_EQ(found.size(), 1u) << (found.empty() ? std::string() : found[0].message + " / " + found.back().message);
  EXPECT_EQ(found[0].host, "10.0.0.1");
  EXPECT_EQ(found[0].check, c.check);
  EXPECT_EQ(found[0].level, c.level);
  EXPECT_THAT(found[0].message, HasSubstr(c.message));
}

const JudgeCase kJudgeCases[] = {
    {"AllGood", [](HostResult&) {}, nullptr, nullptr, nullptr},
    {"PointRelease", [](HostResult& r) { r.facts.osID = "rhel", r.facts.osVersion = "8.6"; }, nullptr, nullptr, nullptr},
    {"NoAnswer", [](HostResult& r) { r.outcome = HostResult::kNoAnswer, r.reason = "ansible-playbook exited with status 1"; },
     "ssh", "fail", "no answer from Ansible: ansible-playbook exited with status 1"},
    {"Unreachable", [](HostResult& r) { r.outcome = HostResult::kUnreachable, r.reason = "No route to host"; }, "ssh",
     "fail", "unreachable over SSH: No route to host"},
    {"TimedOut", [](HostResult& r) { r.outcome = HostResult::kTimedOut; }, "ssh", "fail", "no answer within 30 s"},
    {"Refused", [](HostResult& r) { r.outcome = HostResult::kRefused, r.reason = "Permission denied"; }, "ssh", "fail",
     "SSH login refused"},
    {"BecomeFails", [](HostResult& r) { r.outcome = HostResult::kFailed, r.reason = "become: Incorrect sudo password"; },
     "root", "fail", "cannot become root with the host list's password: Incorrect sudo password"},
    {"ProbeFails", [](HostResult& r) { r.outcome = HostResult::kFailed, r.reason = "sh: not found"; }, "ssh", "fail",
     "logged in, but the check could not run: sh: not found"},
    {"NotRoot", [](HostResult& r) { r.facts.uid = 1000; }, "root", "fail", "runs as user id 1000, not as root"},
    {"OldDebian", [](HostResult& r) { r.facts.osVersion = "9"; }, "os", "fail", "debian 9 is not supported"},
    {"MajorIsNotAPrefix", [](HostResult& r) { r.facts.osID = "rhel", r.facts.osVersion = "80"; }, "os", "fail",
     "rhel 80 is not supported"},
    {"UbuntuPointRelease", [](HostResult& r) { r.facts.osID = "ubuntu", r.facts.osVersion = "20.04.1"; }, "os", "fail",
     "ubuntu 20.04.1"},
    {"OneCPU", [](HostResult& r) { r.facts.cpus = 1; }, "cpu", "fail",
     "1 CPUs, fewer than the 2 needed (HOST_CHECK_MIN_CPUS)"},
    {"ThreeGiB", [](HostResult& r) { r.facts.memKiB = 3LL * 1024 * 1024; }, "memory", "fail",
     "3.0 GiB memory, less than the 4 GiB needed (HOST_CHECK_MIN_MEMORY_GIB)"},
    {"FourGiBAsTheKernelReportsIt", [](HostResult& r) { r.facts.memKiB = 3900LL * 1024; }, nullptr, nullptr, nullptr},
    {"LittleDiskOnTheParent",
     [](HostResult& r) { r.facts.diskKiB = 10LL * 1024 * 1024, r.facts.diskPath = "/"; }, "disk", "fail",
     "10.0 GiB free under /data (on /, as it does not exist yet), less than the 50 GiB needed"},
    {"SwapOn", [](HostResult& r) { r.facts.swapKiB = 2LL * 1024 * 1024; }, "swap", "fail",
     "swap is on (2.0 GiB): Kubernetes needs it off"},
    {"PortsTaken", [](HostResult& r) { r.facts.listening = {22, 2379, 6443}; }, "ports", "fail",
     "ports 6443, 2379 already in use; a master needs them free"},
    {"NodeMindsOnlyItsPort", [](HostResult& r) { r.master = false, r.facts.listening = {6443, 2379}; }, nullptr, nullptr,
     nullptr},
    {"NodeKubeletPort", [](HostResult& r) { r.master = false, r.facts.listening = {10250}; }, "ports", "fail",
     "port 10250 already in use; a node needs it free"},
    {"ClockAhead", [](HostResult& r) { r.facts.time = r.arrived + 5; }, "clock", "fail", "clock is 5.0 s ahead"},
    {"ClockBehind", [](HostResult& r) { r.facts.time = kStarted - 3; }, "clock", "fail", "clock is 3.0 s behind"},
    // The reading lies somewhere between the start and the answer: slow answers are no drift.
    {"SlowAnswer", [](HostResult& r) { r.facts.time = kStarted + 0.1, r.arrived = kStarted + 20; }, nullptr, nullptr,
     nullptr},
    {"NotItsAddress", [](HostResult& r) { r.facts.addresses = {"127.0.0.1", "10.0.0.9"}; }, "address", "fail",
     "answers on 10.0.0.1, which is not one of its own addresses (10.0.0.9)"},
    {"HostNameNotAddress", [](HostResult& r) { r.host = "m1.example"; }, nullptr, nullptr, nullptr},
    {"CPUsNotReported", [](HostResult& r) { r.facts.cpus = -1; }, "cpu", "warn", "CPU count not reported"},
};

// Each name has to be unique and made of letters, digits or underscores, or GoogleTest refuses to
// register the cases.
INSTANTIATE_TEST_SUITE_P(Cases, JudgeOneHost, ::testing::ValuesIn(kJudgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A shared name gives one finding for each host that has it, and each finding names the other
// host. The third host keeps its own name and gets none, and it makes no difference that one of
// the two is a master and the other a node.
TEST(Judge, NamesSharedByHostsFailOnEachOfThem) {
  HostResult a = goodHost("10.0.0.1"), b = goodHost("10.0.0.2", false), c = goodHost("10.0.0.3", false);
  a.facts.name = b.facts.name = "worker";
  const std::vector<HostFinding> found = Judge({a, b, c}, HostLimits{}, kStarted);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].host, "10.0.0.1");
  EXPECT_EQ(found[0].message, "host name \"worker\" is also the name of 10.0.0.2; each host needs its own");
  EXPECT_EQ(found[1].host, "10.0.0.2");
  EXPECT_THAT(found[1].message, HasSubstr("also the name of 10.0.0.1"));
}

// The host is the good one; only the limits make it fail. Its 4 CPUs fall short of 64, and port
// 22, on which it listens, now counts as a master port. The cpu finding comes before the one for
// ports.
TEST(Judge, LimitsComeFromTheCaller) {
  HostLimits l;
  l.cpus = 64;
  l.masterPorts = {22};
  const std::vector<HostFinding> found = Judge({goodHost()}, l, kStarted);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].check, "cpu");
  EXPECT_EQ(found[1].message, "port 22 already in use; a master needs it free");
}

TEST(HostTable, OneLinePerHostWithAMarkPerCheck) {
  HostResult good = goodHost("10.0.0.1"), refused = goodHost("10.0.0.22", false), full = goodHost("10.0.0.3", false);
  refused.outcome = HostResult::kRefused;
  // 1 KiB is far below the 50 GiB limit and gives FAIL, while the unreported CPU count in the next
  // line gives only warn.
  full.facts.diskKiB = 1;
  full.facts.cpus = -1;
  const std::vector<HostResult> results{good, refused, full};
  const std::vector<std::string> lines = HostTable(results, Judge(results, HostLimits{}, kStarted));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "host       role    ssh  root os   cpu  memory disk swap ports clock name address");
  EXPECT_EQ(lines[1], "10.0.0.1   master  ok   ok   ok   ok   ok     ok   ok   ok    ok    ok   ok");
  EXPECT_EQ(lines[2], "10.0.0.22  node    FAIL -    -    -    -      -    -    -     -     -    -");
  EXPECT_EQ(lines[3], "10.0.0.3   node    ok   ok   ok   warn ok     FAIL ok   ok    ok    ok   ok");
}

// MapConfig knows no defaults of its own, so they are copied in. A test can then replace one value
// and be sure that the others are valid.
testutil::MapConfig defaults() {
  testutil::MapConfig cfg;
  for (const auto& [key, value] : taskrunner::defaultConfigMap()) cfg.vars[key] = value;
  return cfg;
}

// The Judge tests use a default-made HostLimits, while these values come from the configuration's
// defaults. Both say 2 CPUs, 4 GiB of memory, 50 GiB of disk and 30 s, so a change to one has to
// be made to the other.
TEST(ReadHostLimits, TheDocumentedDefaults) {
  auto [l, err] = ReadHostLimits(defaults());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(l.cpus, 2);
  EXPECT_EQ(l.memoryGiB, 4);
  EXPECT_EQ(l.diskGiB, 50);
  EXPECT_EQ(l.dataPath, "/data");
  EXPECT_EQ(l.masterPorts, (std::vector<int>{6443, 2379, 2380, 10250}));
  EXPECT_EQ(l.nodePorts, (std::vector<int>{10250}));
  EXPECT_EQ(l.timeoutSeconds, 30);
}

// Each row replaces one default with a value to be refused: a word, a fraction, a negative number,
// a zero timeout, a list with a word in it, and a port above 65535. The error must name the key,
// so that the user knows which setting to correct.
TEST(ReadHostLimits, RefusesValuesThatAreNoLimitNamingTheKey) {
  const std::pair<const char*, const char*> bad[] = {
      {"HOST_CHECK_MIN_CPUS", "two"},         {"HOST_CHECK_MIN_MEMORY_GIB", "4.5"},
      {"HOST_CHECK_MIN_DISK_GIB", "-1"},      {"HOST_CHECK_TIMEOUT_SECONDS", "0"},
      {"HOST_CHECK_MASTER_PORTS", "6443,x"},  {"HOST_CHECK_NODE_PORTS", "70000"},
  };
  for (const auto& [key, value] : bad) {
    testutil::MapConfig cfg = defaults();
    cfg.vars[key] = value;
    auto [l, err] = ReadHostLimits(cfg);
    ASSERT_TRUE(err) << key;
    EXPECT_THAT(err.message(), HasSubstr(key));
  }
  testutil::MapConfig cfg = defaults();
  // Blanks around the entries and a comma at the end are accepted: this gives exactly 6443 and
  // 2379, with no third, empty entry.
  cfg.vars["HOST_CHECK_MASTER_PORTS"] = " 6443 , 2379 ,";
  auto [l, err] = ReadHostLimits(cfg);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(l.masterPorts, (std::vector<int>{6443, 2379}));
}

// The probe as a host runs it, here with this machine's sh.
std::string runProbe(const std::string& dataPath) {
  // Lives until the function returns, so the script is there for as long as sh reads it.
  testutil::TempDir dir;
  testutil::WriteFile(dir / "probe.sh", ProbeScript(dataPath));
  const std::string cmd = "sh " + (dir / "probe.sh").string();
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // The empty text leaves all facts unreported, so the callers' expectations fail instead of
  // passing unnoticed.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Name and user id can be compared with what this process sees of itself. The other facts vary
// from machine to machine, so they get only lower bounds, and swap may well be 0.
TEST(ProbeScript, ReportsThisMachine) {
  testutil::TempDir data;
  const HostFacts f = ParseFacts(runProbe(data.str()));
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(f.name, u.nodename);
  EXPECT_EQ(f.uid, static_cast<int>(::getuid()));
  EXPECT_GT(f.cpus, 0);
  EXPECT_GT(f.memKiB, 0);
  EXPECT_GE(f.swapKiB, 0);
  // The directory exists, so the probe reports that very path and not a parent.
  EXPECT_EQ(f.diskPath, data.str());
  EXPECT_GT(f.diskKiB, 0);
  EXPECT_THAT(f.addresses, ::testing::Contains("127.0.0.1"));
  // Large enough to tell a real reading in seconds since the epoch from the 0 of an unreported
  // time.
  EXPECT_GT(f.time, 1.6e9);
}

TEST(ProbeScript, DataPathIsAValueNeverCode) {
  testutil::TempDir data;
  // Holds a blank, both kinds of quote and a command substitution. If the script let the shell
  // interpret the path, touch would create the file "owned", whose absence is checked below.
  const std::string odd = data.str() + "/not yet'$(touch " + data.str() + "/owned)'\"";
  const HostFacts f = ParseFacts(runProbe(odd + "/x"));
  EXPECT_EQ(f.diskPath, data.str());  // the nearest directory that exists
  EXPECT_FALSE(std::filesystem::exists(data / "owned"));
}

// A point release such as 9.2 is accepted for rocky, while 23.10 is refused for ubuntu although
// 22.04 is known. An unknown or empty system id is refused too, even with the version 12 that
// passes for debian.
TEST(SupportedOS, TheTable) {
  EXPECT_TRUE(SupportedOS("centos", "7"));
  EXPECT_TRUE(SupportedOS("rocky", "9.2"));
  EXPECT_TRUE(SupportedOS("ubuntu", "22.04"));
  EXPECT_FALSE(SupportedOS("ubuntu", "23.10"));
  EXPECT_FALSE(SupportedOS("arch", ""));
  EXPECT_FALSE(SupportedOS("", "12"));
}

}  // namespace
}  // namespace orvex::preflight
