#include "installers/cluster/k8s_installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "core/config.h"
#include "host/pathtool.h"
#include "host/quoting.h"
#include "map_config.h"
#include "fake_command_runner.h"
#include "test_run.h"
#include "testutil.h"

namespace orvex::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::MapConfig;

constexpr const char* kOldInventory = "[master]\nold-host ansible_ssh_user=old\n";
// Everything after the master lines when no other key is set.
constexpr const char* kDefaultTail =
    "\n[node]\n"
    "\n[version]\nk8s_version=1.19.4\n"
    "\n[output_path]\noutput_path=/etc/ansible/\n"
    "\n[podIp_network]\npodCIDR=10.20.0.0/16\n"
    "\n[svcIp_network]\nsvcCIDR=10.24.0.0/16\n"
    "\n[vip]\nk8s_vip=192.168.1.20\n"
    "\n[keepalived]\nkeepalivedIf=0\n"
    "\n[keepalivedHost]\n"
    "\n[network_interface]\nneti=eth0\n"
    "\n[ntpd]\nntpdIf=0\n"
    "\n[docker]\ndocker_image_path=/var/lib/docker\n";
constexpr const char* kOneMaster = R"([{"host":"10.0.0.1","username":"root","password":"pw"}])";

// An installation package in a temporary directory whose name needs shell quoting,
// with the shipped inventory, a cluster script of the test's making and a signal
// file of its own.
class K8sTask : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    ansible_ = dir_ / "data/business-data/ansible";
    fs::create_directories(dir_ / "bin");
    fs::create_directories(ansible_);
    testutil::WriteFile(inventory(), kOldInventory);
    fs::permissions(inventory(), fs::perms(0644));
    signal_ = dir_ / "opt/configs/signal";
    pathtool::SetProgramPath((dir_ / "bin/orvex-installer").string());
    script("cat config > ran\n");
  }

  fs::path inventory() const { return ansible_ / "config"; }

  void script(const std::string& body) {
    testutil::WriteFile(ansible_ / "k8s-install.sh", "#!/bin/bash\n" + body);
    fs::permissions(ansible_ / "k8s-install.sh", fs::perms(0755));
  }

  Error run(taskrunner::ConfigMap vars) {
    MapConfig cfg(std::move(vars));
    K8sInstaller task(signal_.string(), 50ms);
    testutil::FakeCommandRunner commands;
    testutil::TestRun test(cfg, commands);
    return task.RunTask(test.run);
  }

  // Nothing was written and nothing was started.
  void expectUntouched() {
    EXPECT_EQ(testutil::ReadFile(inventory()), kOldInventory);
    EXPECT_FALSE(fs::exists(signal_));
    EXPECT_FALSE(fs::exists(ansible_ / "ran"));
  }

  // Spaces and a dollar sign in the path: every use of it must be quoted.
  testutil::TempDir tmp_{"orvex k8s $pkg-"};
  fs::path dir_, ansible_, signal_;
};

TEST(K8sPreCheck, SkipsOnlyWithoutMasters) {
  struct {
    std::optional<std::string> masters;
    bool skip;
  } cases[] = {{std::nullopt, true}, {"", true}, {"[]", true}, {"[ ]", false}, {"null", false}, {"{", false},
               {kOneMaster, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.masters.value_or("<unset>"));
    MapConfig cfg;
    if (c.masters) {
      ASSERT_FALSE(cfg.Set("BUSINESS_MASTERS", *c.masters));
    }
    taskrunner::PreCheckResult r = K8sInstaller().PreCheck(ostool::Context::Background(), cfg);
    EXPECT_EQ(r.skip, c.skip);
    if (c.skip) {
      EXPECT_EQ(r.err, Error("BUSINESS_MASTERS is not configed, k8s skip ... "));
    } else {
      EXPECT_FALSE(r.err) << r.err;
    }
  }
}

TEST_F(K8sTask, WritesTheDefaultsAndRunsTheScriptInItsDirectory) {
  ASSERT_FALSE(run({{"BUSINESS_MASTERS", kOneMaster}}));
  const std::string want =
      "[master]\n"
      "10.0.0.1 ansible_ssh_user=root ansible_ssh_pass=\"pw\" ansible_become_pass=\"pw\"\n" +
      std::string(kDefaultTail);
  EXPECT_EQ(testutil::ReadFile(inventory()), want);
  EXPECT_EQ(testutil::ReadFile(ansible_ / "ran"), want);  // the script read the new inventory
  EXPECT_EQ(fs::status(inventory()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(fs::exists(signal_));  // left in place
}

TEST_F(K8sTask, WritesSetValuesAndEscapesPasswords) {
  ASSERT_FALSE(run({
      {"BUSINESS_MASTERS", R"([{"host":"m2","username":"u2","password":"p2"},{"Host":"m1","USERNAME":"u1"}])"},
      {"BUSINESS_NODES", R"([{"host":"n1","username":"root","password":"a\"b\\c d$e'f"}])"},
      {"KEEPALIVEDHOST", R"([{"host":"k1","username":"ka","password":"\\\""},{"host":"k2"}])"},
      {"K8S_VERSION", "1.20.1"},
      {"OUTPUT_PATH", "/srv/out/"},
      {"PODCIDR", "10.30.0.0/16"},
      {"SVCCIDR", "10.40.0.0/16"},
      {"K8S_VIP", "10.0.0.100"},
      {"DOCKER_IMAGE_PATH", "/data/docker"},
      {"NTPDIF", "1"},
      {"KEEPALIVEDIF", "1"},
      {"KPNETI", "ens192"},
  }));
  EXPECT_EQ(testutil::ReadFile(inventory()),
            "[master]\n"
            "m2 ansible_ssh_user=u2 ansible_ssh_pass=\"p2\" ansible_become_pass=\"p2\"\n"
            "m1 ansible_ssh_user=u1 ansible_ssh_pass=\"\" ansible_become_pass=\"\"\n"
            "\n[node]\n"
            "n1 ansible_ssh_user=root ansible_ssh_pass=\"a\\\"b\\\\c d$e'f\" ansible_become_pass=\"a\\\"b\\\\c d$e'f\"\n"
            "\n[version]\nk8s_version=1.20.1\n"
            "\n[output_path]\noutput_path=/srv/out/\n"
            "\n[podIp_network]\npodCIDR=10.30.0.0/16\n"
            "\n[svcIp_network]\nsvcCIDR=10.40.0.0/16\n"
            "\n[vip]\nk8s_vip=10.0.0.100\n"
            "\n[keepalived]\nkeepalivedIf=1\n"
            "\n[keepalivedHost]\n"
            "k1 ansible_ssh_user=ka ansible_ssh_pass=\"\\\\\\\"\" ansible_become_pass=\"\\\\\\\"\"\n"
            "k2 ansible_ssh_user= ansible_ssh_pass=\"\" ansible_become_pass=\"\"\n"
            "\n[network_interface]\nneti=ens192\n"
            "\n[ntpd]\nntpdIf=1\n"
            "\n[docker]\ndocker_image_path=/data/docker\n");
}

// Many hosts fill the 4096-byte buffer several times, with escapes across its edges.
TEST_F(K8sTask, LongInventoriesSurviveTheBuffer) {
  std::string masters = "[", lines;
  for (int i = 0; i < 300; ++i) {
    const std::string pw(static_cast<size_t>(i % 37), "x\"\\"[i % 3]);
    std::string escaped;  // the same escapes in JSON and in the inventory
    for (char c : pw) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    const std::string host = "host" + std::to_string(i);
    masters += std::string(i ? "," : "") + R"({"host":")" + host + R"(","username":"u","password":")" + escaped + "\"}";
    lines += host + " ansible_ssh_user=u ansible_ssh_pass=\"" + escaped + "\" ansible_become_pass=\"" + escaped + "\"\n";
  }
  masters += "]";
  ASSERT_FALSE(run({{"BUSINESS_MASTERS", masters}}));
  const std::string text = testutil::ReadFile(inventory());
  ASSERT_GT(text.size(), 3 * 4096u);
  EXPECT_EQ(text, "[master]\n" + lines + kDefaultTail);
}

TEST_F(K8sTask, FailuresBeforeTheInventoryLeaveEverythingUntouched) {
  struct {
    taskrunner::ConfigMap vars;
    std::string err;  // the error begins with this
  } cases[] = {
      {{{"BUSINESS_MASTERS", "null"}}, "Master list is empty "},
      {{{"BUSINESS_MASTERS", "[ ]"}}, "Master list is empty "},
      {{}, "Master list is empty "},
      {{{"BUSINESS_MASTERS", "[{"}}, "host list: "},
      {{{"BUSINESS_MASTERS", kOneMaster}, {"BUSINESS_NODES", R"([{"host":1}])"}}, "host list: "},
      {{{"BUSINESS_MASTERS", kOneMaster}, {"KEEPALIVEDHOST", "x"}}, "host list: "},
      {{{"BUSINESS_MASTERS", R"([{"host":"10.0.0.1","username":null}])"}}, "host list: "},
      {{{"BUSINESS_MASTERS", kOneMaster}, {"BUSINESS_NODES", R"([{"host":"n1"},{"host":null}])"}}, "host list: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Error err = run(c.vars);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.err, 0), 0u) << err;
    if (c.err == "Master list is empty ") {
      EXPECT_EQ(err.message(), c.err);
    }
    expectUntouched();
  }
}

// Values that would add, end or split inventory lines are refused before the file
// is opened, and the refusal never shows the value.
TEST_F(K8sTask, RefusesValuesTheInventoryCannotHold) {
  struct {
    const char* key;
    const char* list;
    const char* words;
  } cases[] = {
      {"BUSINESS_MASTERS", R"([{"host":"h","username":"u","password":"se\ncret"}])", "entry 1: the password"},
      {"BUSINESS_MASTERS", R"([{"host":"h","username":"u","password":"ok"},{"host":"h2","password":"se\rcret"}])",
       "entry 2: the password"},
      {"BUSINESS_MASTERS", R"([{"host":"h","password":"se\tcret"}])", "the password holds a line break"},
      {"BUSINESS_MASTERS", R"([{"host":"h","password":"se\u0000cret"}])", "the password holds a line break"},
      {"BUSINESS_MASTERS", R"([{"host":"h","password":"se\u007fcret"}])", "the password holds a line break"},
      {"BUSINESS_MASTERS", R"([{"host":"h","password":"se\u0085cret"}])", "the password holds a line break"},
      {"BUSINESS_MASTERS", R"([{"host":"h","password":"se\u2028cret"}])", "the password holds a line break"},
      {"BUSINESS_MASTERS", R"([{"host":"h","password":"se\u2029cret"}])", "the password holds a line break"},
      {"BUSINESS_MASTERS", R"([{"host":"h\nx","password":"secret"}])", "the host holds a line break"},
      {"BUSINESS_MASTERS", R"([{"host":"h x","password":"secret"}])", "the host holds white space"},
      {"BUSINESS_MASTERS", R"([{"host":"h","username":"ro ot","password":"secret"}])", "the username holds white space"},
      {"BUSINESS_MASTERS", R"([{"host":"h","username":"ro\u000bot","password":"secret"}])",
       "the username holds a line break"},
      {"BUSINESS_NODES", R"([{"host":" n","password":"secret"}])", "the host holds white space"},
      {"KEEPALIVEDHOST", R"([{"host":"k","password":"secret\n"}])", "the password holds a line break"},
      // What Ansible would read as something else.
      {"BUSINESS_MASTERS", R"([{"host":"#secret"}])", "entry 1: the host holds a #"},
      {"BUSINESS_MASTERS", R"([{"host":"h","username":"se#cret"}])", "entry 1: the username holds a #"},
      {"BUSINESS_NODES", R"([{"host":";secret"}])", "entry 1: the host begins with ;"},
      {"BUSINESS_NODES", R"([{"host":"n"},{"host":"[secret]"}])", "entry 2: the host begins with ["},
      {"BUSINESS_NODES", R"([{"host":"se[1:3]cret"}])", "the host holds a ["},
      {"KEEPALIVEDHOST", R"([{"host":"k","username":"se=cret"}])", "the username holds an ="},
      {"KEEPALIVEDHOST", R"([{"host":"se'cret"}])", "the host holds a quote"},
      {"KEEPALIVEDHOST", R"([{"host":"k","username":"se\"cret"}])", "the username holds a quote"},
      {"BUSINESS_MASTERS", R"([{"host":"se\\cret"}])", "the host holds a backslash"},
      {"BUSINESS_MASTERS", R"([{"host":"secret:22"}])", "the host ends with a port"},
      {"BUSINESS_MASTERS", R"([{"username":"u","password":"secret"}])", "the host is empty"},
      {"BUSINESS_MASTERS", R"([{"host":"se\u00a0cret"}])", "the host holds white space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    taskrunner::ConfigMap vars{{"BUSINESS_MASTERS", kOneMaster}};
    vars[c.key] = c.list;
    Error err = run(vars);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(std::string(c.key) + " entry ", 0), 0u) << err;
    EXPECT_NE(err.message().find(c.words), std::string::npos) << err;
    EXPECT_EQ(err.message().find("cret"), std::string::npos) << err;
    expectUntouched();
  }
}

TEST_F(K8sTask, MissingInventoryFailsBeforeTheSignalFile) {
  fs::remove(inventory());
  Error err = run({{"BUSINESS_MASTERS", kOneMaster}});
  EXPECT_EQ(err, Error("open " + inventory().string() + ": No such file or directory"));
  EXPECT_FALSE(fs::exists(inventory()));  // never created
  EXPECT_FALSE(fs::exists(signal_));
  EXPECT_FALSE(fs::exists(ansible_ / "ran"));
}

// A FIFO, directory or device in the inventory's place is refused at once (a FIFO
// nobody reads must not hold the task up) and left as it is; nothing else happens.
TEST_F(K8sTask, InventoryThatIsNotARegularFileIsRefusedUntouched) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* kind;
  } cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "a FIFO"},
      {"directory",
       [](const fs::path& p) {
         fs::create_directory(p);
         testutil::WriteFile(p / "inside", "kept");
       },
       "a directory"},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, "a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inventory());
    c.make(inventory());
    const auto type = fs::symlink_status(inventory()).type();
    auto task = std::async(std::launch::async, [&] { return run({{"BUSINESS_MASTERS", kOneMaster}}); });
    if (task.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "opening the inventory blocked";
      ::close(::open(inventory().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));  // lets it go on
    }
    EXPECT_EQ(task.get(), Error("open " + inventory().string() + ": not a regular file (" + c.kind + ")"));
    EXPECT_EQ(fs::symlink_status(inventory()).type(), type);
    if (type == fs::file_type::directory) {
      EXPECT_EQ(testutil::ReadFile(inventory() / "inside"), "kept");
    }
    EXPECT_FALSE(fs::exists(signal_));
    EXPECT_FALSE(fs::exists(ansible_ / "ran"));
  }
}

TEST_F(K8sTask, FailedWriteFailsTheTask) {
  struct LimitGuard {
    rlimit old;
    void (*oldHandler)(int);
    LimitGuard() {
      ::getrlimit(RLIMIT_FSIZE, &old);
      oldHandler = ::signal(SIGXFSZ, SIG_IGN);
      rlimit small = old;
      small.rlim_cur = 100;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~LimitGuard() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, oldHandler);
    }
  };
  Error err;
  {
    LimitGuard limit;
    err = run({{"BUSINESS_MASTERS", kOneMaster}});
  }
  EXPECT_EQ(err, Error("write " + inventory().string() + ": File too large"));
  EXPECT_EQ(testutil::ReadFile(inventory()).size(), 100u);
  EXPECT_FALSE(fs::exists(signal_));
  EXPECT_FALSE(fs::exists(ansible_ / "ran"));
}

TEST_F(K8sTask, UncreatableSignalFileStopsBeforeTheScript) {
  fs::create_directories(dir_ / "opt");
  testutil::WriteFile(dir_ / "opt/configs", "a file where the directory should be");
  Error err = run({{"BUSINESS_MASTERS", kOneMaster}});
  ASSERT_TRUE(err);
  EXPECT_NE(testutil::ReadFile(inventory()), kOldInventory);  // written before the signal file
  EXPECT_FALSE(fs::exists(ansible_ / "ran"));
}

TEST_F(K8sTask, ScriptExitStatusDecides) {
  script("exit 2\n");
  EXPECT_EQ(run({{"BUSINESS_MASTERS", kOneMaster}}), Error("exit status 2"));
  EXPECT_TRUE(fs::exists(signal_));
}

// The watcher reports the missing signal file while the script still runs; the
// task returns and leaves the script alone.
// Each step of the script is a FIFO the test waits on; the script holds "ended"
// open for writing as long as its shell lives.
TEST_F(K8sTask, RemovedSignalFileEndsTheTaskButNotTheScript) {
  script("exec 9>ended; echo > started; read -r _ < gate; touch finished\n");
  for (const char* fifo : {"started", "gate", "ended"}) testutil::MakeFifo(ansible_ / fifo);
  // Both opened before the script starts, so that neither its opens nor the test's
  // wait for the other side: the gate's write end opens it, the read end of
  // "ended" ends once no shell holds it.
  const int gate = ::open((ansible_ / "gate").c_str(), O_RDWR | O_CLOEXEC);
  const int ended = ::open((ansible_ / "ended").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(gate, 0);
  ASSERT_GE(ended, 0);
  std::thread remover([&] {
    testutil::AwaitFifo(ansible_ / "started");
    fs::remove(signal_);
  });
  Error err = run({{"BUSINESS_MASTERS", kOneMaster}});
  remover.join();
  EXPECT_EQ(err, Error("signal file is not exist"));
  EXPECT_FALSE(fs::exists(ansible_ / "finished"));  // held at the gate, still running

  ASSERT_EQ(::write(gate, "\n", 1), 1);
  ::close(gate);
  // Blocking again: the read ends once the script's shell is gone, before the directory goes.
  ::fcntl(ended, F_SETFL, 0);
  char byte;
  while (::read(ended, &byte, 1) > 0) {
  }
  ::close(ended);
  EXPECT_TRUE(fs::exists(ansible_ / "finished"));
}

// A script that outlives a signal-file check still decides the task once it ends.
TEST_F(K8sTask, SignalFileKeptUntilTheScriptEnds) {
  // The path goes into the script, not the environment: a script thread of an
  // earlier test may still read the environment while it starts a process.
  script("sleep 0.3; test -e " + ostool::ShellQuote(signal_.string()) + "\n");
  Error err = run({{"BUSINESS_MASTERS", kOneMaster}});
  EXPECT_FALSE(err) << err;
}

}  // namespace
}  // namespace orvex::installer
