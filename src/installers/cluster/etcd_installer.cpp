/*
 * Starts this host's etcd member in a Docker container and waits until it takes a write. PreCheck
 * reads the master list and decides whether the task is skipped, refused or run; RunTask reads the
 * same two keys again and derives the member's name and peer list from them. No member asks
 * another for its name: the sorted list alone fixes it, so the hosts must be configured with the
 * same masters.
 */
#include "installers/cluster/etcd_installer.h"

#include <algorithm>
#include <chrono>

#include "core/config_keys.h"
#include "host/output.h"
#include "host/quoting.h"
#include "host/shell.h"
#include "host/strings.h"
#include "installers/shared_steps.h"

namespace orvex::installer {
namespace {

// Ascending byte order, the same on every master, so that all members agree on
// the names.
std::vector<std::string> sortedMasters(std::string_view masters) {
  std::vector<std::string> list = ostool::SplitComma(masters);
  std::sort(list.begin(), list.end());
  return list;
}

// A container variable's value: in double quotes as usual, in single quotes when
// it holds anything a shell would act on.
std::string envValue(std::string_view v) {
  std::string quoted = ostool::ShellQuote(v);
  // Text that ShellQuote hands back unchanged holds nothing to expand, so double quotes cannot
  // alter it.
  if (quoted == v) return "\"" + quoted + "\"";
  return quoted;
}

}  // namespace

// A put needs a majority of the cluster, so with three masters this stays false until a second
// member is up, even when the local container runs well.
bool EtcdChecker::LivenessCheck(const ostool::Context& ctx) {
  ostool::ExecResult r = ostool::BashEasy(ctx, "docker exec etcd etcdctl put status ok");
  return r.err.ok() && r.code == 0;
}

EtcdMember etcdMemberOf(std::string_view urlHost, std::string_view masters) {
  EtcdMember m{"etcd%d", ""};
  const std::vector<std::string> list = sortedMasters(masters);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == urlHost) m.name = Sprintf("etcd%d", i);
    if (i > 0) m.initialCluster += ',';
    m.initialCluster += Sprintf("etcd%d=http://%s:%d", i, list[i], kEtcdEndpointPort);
  }
  return m;
}

// The container is named etcd because LivenessCheck and the log command in RunTask address it by
// that name. The advertised URLs carry the host's address, since the other members come in through
// the published ports.
std::string etcdCmd(std::string_view name, std::string_view urlHost, std::string_view initialCluster) {
  const std::string host(urlHost);
  return Sprintf(
      "docker run -d -p %d:2379 -p %d:2380 -v /data/etcd-data:/etcd-data --name etcd --restart=always \\\n"
      "-e ETCD_NAME=%s \\\n"
      "-e ETCD_DATA_DIR=\"/etcd-data\" \\\n"
      "-e ETCD_LISTEN_CLIENT_URLS=\"http://0.0.0.0:2379\" \\\n"
      "-e ETCD_LISTEN_PEER_URLS=\"http://0.0.0.0:2380\" \\\n"
      "-e ETCD_ADVERTISE_CLIENT_URLS=%s \\\n"
      "-e ETCD_INITIAL_ADVERTISE_PEER_URLS=%s \\\n"
      "-e ETCD_INITIAL_CLUSTER=%s \\\n"
      "-e ETCD_INITIAL_CLUSTER_STATE=\"new\" \\\n"
      "-e ETCD_INITIAL_CLUSTER_TOKEN=\"orvex-etcd\" \\\n"
      "-e ETCD_LOGGER=zap %s /usr/local/bin/etcd",
      kEtcdClientPort, kEtcdEndpointPort, envValue(name), envValue(Sprintf("http://%s:%d", host, kEtcdClientPort)),
      envValue(Sprintf("http://%s:%d", host, kEtcdEndpointPort)), envValue(initialCluster), kEtcdImage);
}

taskrunner::PreCheckResult EtcdInstaller::PreCheck(const ostool::Context&, taskrunner::Config& cfg) {
  const std::string urlHost = cfg.Get(keyname::kK8sVip);
  const std::string masters = cfg.Get(keyname::kMasters);

  if (masters.empty()) return {true, Errorf("No %s config read, using sqlite instead. ", keyname::kMasters)};
  std::vector<std::string> list = ostool::SplitComma(masters);
  // This comes before the address checks, so a single master is skipped whatever K8S_VIP holds.
  if (list.size() == 1) return {true, Error("Only one master configed, using sqlite instead. ")};
  if (urlHost.empty() || urlHost == "127.0.0.1") {
    return {false, Errorf("etcd can not installed with ip %s ", urlHost)};
  }
  if (list.size() < 3) return {false, Error("etcd can not be installed in cluster less than 3 masters")};

  // adjacent_find compares neighbours only, so the duplicate check below needs the sorted list.
  std::sort(list.begin(), list.end());
  for (const std::string& ip : list) {
    if (!reIP().Match(ip)) return {false, Errorf("ip %s invalid", ip)};
  }
  // Valid addresses have one spelling each, so equal texts are the same address;
  // a repeated one would give two members the same name.
  if (auto dup = std::adjacent_find(list.begin(), list.end()); dup != list.end()) {
    return {false, Errorf("ip %s is listed more than once in the masters config %s ", *dup, masters)};
  }
  // etcdMemberOf finds the member's index by comparing text with urlHost, so the local address
  // must be in the list.
  if (std::find(list.begin(), list.end(), urlHost) == list.end()) {
    return {false, Errorf("local IP %s not in the masters config %s ", urlHost, masters)};
  }
  return {};
}

Error EtcdInstaller::RunTask(taskrunner::Run& run) {
  openFirewallPorts(run, {kEtcdEndpointPort, kEtcdClientPort});

  const std::string urlHost = run.cfg.Get(keyname::kK8sVip);
  const EtcdMember member = etcdMemberOf(urlHost, run.cfg.Get(keyname::kMasters));

  auto [startup, cancel] = ostool::WithTimeout(run.ctx, std::chrono::seconds(kEtcdStartupTimeoutSeconds));
  EtcdChecker checker;
  checker.about = {"etcd", "healthy member " + member.name, {"docker logs --tail 50 etcd"}};
  Error err = ostool::Serve(startup, etcdCmd(member.name, urlHost, member.initialCluster), ostool::BashConsole,
                            &checker);
  // Called before the error is looked at, so the timeout is released on both paths.
  cancel();
  if (err) return err;

  output::Infof("etcd server running in %d \n", kEtcdEndpointPort);
  return {};
}

}  // namespace orvex::installer
