/*
 * Tests the etcd installer from its decision to run at all, through the member name and cluster
 * text, to the docker command and the liveness check. PreCheck decides from K8S_VIP and MASTERS
 * whether to skip, refuse or go on. etcdMemberOf turns the same master list into a name and a
 * cluster text, which etcdCmd puts into the command line. EtcdChecker is run against a fake docker
 * script, so no container is needed.
 */
#include "installers/cluster/etcd_installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/config.h"
#include "map_config.h"
#include "testutil.h"

namespace orvex::installer {
namespace {

namespace fs = std::filesystem;
using testutil::MapConfig;

TEST(EtcdPreCheck, DecisionTableInOrder) {
  struct {
    std::optional<std::string> vip, masters;
    bool skip;
    const char* err;  // empty: the check passes
  } cases[] = {
      {"10.0.0.1", std::nullopt, true, "No MASTERS config read, using sqlite instead. "},
      {"10.0.0.1", "", true, "No MASTERS config read, using sqlite instead. "},
      {std::nullopt, "10.0.0.1", true, "Only one master configed, using sqlite instead. "},
      {"127.0.0.1", "junk", true, "Only one master configed, using sqlite instead. "},
      // The address check comes before the count check.
      {std::nullopt, "10.0.0.1,10.0.0.2", false, "etcd can not installed with ip  "},
      {"", "10.0.0.1,10.0.0.2,10.0.0.3", false, "etcd can not installed with ip  "},
      {"127.0.0.1", "10.0.0.1,10.0.0.2,10.0.0.3", false, "etcd can not installed with ip 127.0.0.1 "},
      {"10.0.0.1", "10.0.0.1,10.0.0.2", false, "etcd can not be installed in cluster less than 3 masters"},
      {"10.0.0.1", "x,y", false, "etcd can not be installed in cluster less than 3 masters"},
      // The first invalid entry in byte order.
      {"10.0.0.1", "10.0.0.1, 10.0.0.2,10.0.0.3", false, "ip  10.0.0.2 invalid"},
      {"10.0.0.1", "10.0.0.1,10.0.0.2,10.0.0.3,", false, "ip  invalid"},
      {"10.0.0.1", "10.0.0.1,10.0.0.2,,10.0.0.3", false, "ip  invalid"},
      {"10.0.0.1", "10.0.0.1,10.0.0.256,010.0.0.2", false, "ip 010.0.0.2 invalid"},
      {"10.0.0.1", "10.0.0.1,zz,10.0.0.256", false, "ip 10.0.0.256 invalid"},
      // A repeated address is refused after the address check, before the local one.
      {"10.0.0.1", "10.0.0.3,10.0.0.2,10.0.0.3", false,
       "ip 10.0.0.3 is listed more than once in the masters config 10.0.0.3,10.0.0.2,10.0.0.3 "},
      {"10.0.0.9", "10.0.0.3,10.0.0.3,10.0.0.3", false,
       "ip 10.0.0.3 is listed more than once in the masters config 10.0.0.3,10.0.0.3,10.0.0.3 "},
      {"10.0.0.9", "10.0.0.1,10.0.0.2,10.0.0.3", false,
       "local IP 10.0.0.9 not in the masters config 10.0.0.1,10.0.0.2,10.0.0.3 "},
      {"10.0.0.2 ", "10.0.0.1,10.0.0.2,10.0.0.3", false,
       "local IP 10.0.0.2  not in the masters config 10.0.0.1,10.0.0.2,10.0.0.3 "},
      {"10.0.0.2", "10.0.0.3,10.0.0.1,10.0.0.2", false, ""},
      {"192.168.7.10", "192.168.7.9,192.168.7.10,192.168.7.11,192.168.7.12", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.masters.value_or("<unset>") + " / " + c.vip.value_or("<unset>"));
    MapConfig cfg;
    // An absent value leaves its key unset, which is a different case from a key set to empty
    // text.
    if (c.vip) cfg.vars["K8S_VIP"] = *c.vip;
    if (c.masters) cfg.vars["MASTERS"] = *c.masters;
    taskrunner::PreCheckResult r = EtcdInstaller().PreCheck(ostool::Context::Background(), cfg);
    EXPECT_EQ(r.skip, c.skip);
    if (*c.err) {
      // A skip brings its reason as an error too, so both results are checked in each row.
      EXPECT_EQ(r.err, Error(c.err));
    } else {
      EXPECT_FALSE(r.err) << r.err;
    }
  }
}

// Every master computes the same cluster text; each finds its own name.
TEST(EtcdMember, NamesFollowByteOrderOnEveryHost) {
  const std::string cluster = "etcd0=http://10.0.0.1:2380,etcd1=http://10.0.0.10:2380,etcd2=http://10.0.0.9:2380";
  struct {
    const char* self;
    const char* masters;
    const char* name;
  } cases[] = {
      {"10.0.0.1", "10.0.0.9,10.0.0.10,10.0.0.1", "etcd0"},
      {"10.0.0.10", "10.0.0.1,10.0.0.9,10.0.0.10", "etcd1"},
      {"10.0.0.9", "10.0.0.10,10.0.0.1,10.0.0.9", "etcd2"},
      {"10.0.0.7", "10.0.0.10,10.0.0.1,10.0.0.9", "etcd%d"},  // not a member: the name stays unfilled
  };
  for (const auto& c : cases) {
    // The order in which a host lists the masters must not matter, or the members would disagree
    // about who is etcd1.
    EtcdMember m = etcdMemberOf(c.self, c.masters);
    EXPECT_EQ(m.name, c.name) << c.masters;
    EXPECT_EQ(m.initialCluster, cluster) << c.masters;
  }
  EXPECT_EQ(etcdMemberOf("10.0.0.2", "10.0.0.3,10.0.0.1,10.0.0.2").initialCluster,
            "etcd0=http://10.0.0.1:2380,etcd1=http://10.0.0.2:2380,etcd2=http://10.0.0.3:2380");
}

TEST(EtcdCommand, DockerLineForAnUnsortedMasterList) {
  EtcdMember m = etcdMemberOf("10.0.0.2", "10.0.0.3,10.0.0.1,10.0.0.2");
  EXPECT_EQ(etcdCmd(m.name, "10.0.0.2", m.initialCluster),
            "docker run -d -p 2379:2379 -p 2380:2380 -v /data/etcd-data:/etcd-data --name etcd --restart=always \\\n"
            "-e ETCD_NAME=\"etcd1\" \\\n"
            "-e ETCD_DATA_DIR=\"/etcd-data\" \\\n"
            "-e ETCD_LISTEN_CLIENT_URLS=\"http://0.0.0.0:2379\" \\\n"
            "-e ETCD_LISTEN_PEER_URLS=\"http://0.0.0.0:2380\" \\\n"
            "-e ETCD_ADVERTISE_CLIENT_URLS=\"http://10.0.0.2:2379\" \\\n"
            "-e ETCD_INITIAL_ADVERTISE_PEER_URLS=\"http://10.0.0.2:2380\" \\\n"
            "-e ETCD_INITIAL_CLUSTER=\"etcd0=http://10.0.0.1:2380,etcd1=http://10.0.0.2:2380,"
            "etcd2=http://10.0.0.3:2380\" \\\n"
            "-e ETCD_INITIAL_CLUSTER_STATE=\"new\" \\\n"
            "-e ETCD_INITIAL_CLUSTER_TOKEN=\"orvex-etcd\" \\\n"
            "-e ETCD_LOGGER=zap quay.io/coreos/etcd:v3.4.13 /usr/local/bin/etcd");
}

// Values the shell would act on go in single quotes instead of double quotes.
TEST(EtcdCommand, QuotesValuesOnlyWhenNeeded) {
  // Within double quotes the shell would still run $(id). The URL built from a plain address needs
  // no such care and keeps its double quotes.
  const std::string cmd = etcdCmd("etcd$(id)", "10.0.0.2", "a b");
  EXPECT_NE(cmd.find("-e ETCD_NAME='etcd$(id)' \\\n"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("-e ETCD_INITIAL_CLUSTER='a b' \\\n"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("-e ETCD_ADVERTISE_CLIENT_URLS=\"http://10.0.0.2:2379\" \\\n"), std::string::npos) << cmd;
}

// The checker asks `docker exec etcd etcdctl put status ok`; a fake docker on
// PATH answers with the exit status the test wants.
TEST(EtcdCheckerTest, UpExactlyWhenThePutSucceeds) {
  const testutil::TempDir tmp("orvex-etcd-checker-");
  const fs::path& dir = tmp.path();
  {
    // The inner block closes the file, so the script is complete before it is run.
    std::ofstream f(dir / "docker");
    // Logs its arguments and reads the exit status afresh on each call, so the test changes the
    // answer by rewriting one small file.
    f << "#!/bin/bash\necho \"$*\" >> \"" << (dir / "calls").string() << "\"\nexit \"$(cat \"" << (dir / "status").string()
      << "\")\"\n";
  }
  fs::permissions(dir / "docker", fs::perms(0755));
  std::optional<testutil::ScopedEnv> path;
  // The fake's directory comes first so that it is found before a real docker; the old PATH stays
  // behind it because the script needs cat. An unset PATH gives a null pointer, which must not be
  // added to a string.
  path.emplace("PATH", dir.string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : ""));

  struct {
    const char* status;
    bool up;
  } cases[] = {{"0", true}, {"1", false}, {"125", false}};
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the status is on disk before the
    // check reads it.
    std::ofstream(dir / "status") << c.status;
    EXPECT_EQ(EtcdChecker().LivenessCheck(ostool::Context::Background()), c.up) << c.status;
  }
  auto [cancelled, cancel] = ostool::WithCancel(ostool::Context::Background());
  cancel();
  // The fake would answer with success, so a false result can come only from the cancelled
  // context.
  std::ofstream(dir / "status") << "0";
  EXPECT_FALSE(EtcdChecker().LivenessCheck(cancelled));

  // Ends the PATH override before the log is read.
  path.reset();
  std::ifstream calls(dir / "calls");
  std::string line;
  int n = 0;
  while (std::getline(calls, line)) {
    EXPECT_EQ(line, "exec etcd etcdctl put status ok");
    ++n;
  }
  // One call for each row of the table: the cancelled check must not have started docker at all.
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace orvex::installer
