"""The whole road: `install` (k8s, then tavira) with the fake cluster from the
inventory to the banner, and `install tavira --dry-run` with every optional
component switched on."""

import json
import re

ENV = {"NO_COLOR": "1", "K8S_VIP": "10.0.0.5"}
MASTERS = [{"username": "root", "password": "pw", "host": "10.0.0.1"}]
# kubectl's answer to the master query: a header and one master.
NODES = {"tool": "kubectl", "match": r"^get nodes ",
         "stdout": "NAME STATUS ROLES AGE VERSION INTERNAL-IP\nm1 Ready master 1d v1.19.4 10.0.0.1\n"}
BANNER = ("[I] Congratulations!\n"
          "[I] Tavira installed successfully\n"
          "[I] You can access http://10.0.0.5/almon for administrator\n"
          "[I] and access http://10.0.0.5/ for common user\n")


def installing(run):
    return re.findall(r"^\[I\] (\S*) is installing\.\.\.$", run.stdout, re.M)


def installed(run):
    return re.findall(r"^\[I\] (\S*) is installed$", run.stdout, re.M)


def skipped(run):
    return re.findall(r"^\[I\] (\S*) is skipped$", run.stdout, re.M)


def manifest(line):
    m = re.search(r"/([\w.-]+?)\.(?:yml|yaml)_\d+\.tmp", line)
    return m.group(1) if m else None


def test_default_install_from_inventory_to_banner(run_installer):
    env = {**ENV, "BUSINESS_MASTERS": json.dumps(MASTERS)}
    run = run_installer(["install"], env=env, rules=[NODES], timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr

    # k8s: the inventory the package's script read.
    inventory = (run.pkg / "data/business-data/ansible/config").read_text()
    assert "10.0.0.1" in inventory
    assert "k8s-install.sh: inventory read by Ansible: 1 master(s)" in run.stdout
    assert (run.upper / "opt/configs/signal").exists()

    components = ["harbor", "mysql", "redis", "platform", "dunmo", "osmer"]
    assert installing(run) == ["k8s", "tavira", *components]
    assert installed(run) == ["k8s", *components, "tavira"]
    assert skipped(run) == ["nfs-storageclass", "irlo", "pemba"]
    for name, message in [("nfs-storageclass", "NFS_HOST not configured, nfs-storageClass install skip"),
                          ("irlo", "IRLO_ENABLED not configured, irlo install skip"),
                          ("pemba", "PEMBA_ENABLED not configured, pemba install skip")]:
        assert f"[W] checked {name} and got message: {message}\n" in run.stdout

    # The banner comes last, before the outer manager's line.
    assert run.parts_stdout().endswith(BANNER + "[I] tavira is installed\n")

    # The cluster as the fakes saw it: check, namespaces, storage class, then
    # the components in order, the Prometheus patch last.
    kube = [c for c in run.calls if c["tool"] in ("kubectl", "helm")]
    assert " ".join(kube[0]["args"]).startswith("get nodes -owide --selector=node-role.kubernetes.io/master")
    assert [" ".join(c["args"]) for c in kube[1:3]] == ["create ns harbor-system", "create ns orvex-system"]
    assert manifest(" ".join(kube[3]["args"])) == "local-path-storage"
    assert [" ".join(c["args"][:2]) for c in kube[4:6]] == ["uninstall harbor", "install harbor"]
    applied = [manifest(" ".join(c["args"])) for c in kube if c["args"][0] == "apply"]
    assert applied.index("db") < applied.index("osmer")
    assert applied[-6:] == ["osmer", "osmer-agent", "osmer-alarm", "osmer-alertmanager",
                            "osmer-operator", "osmer-alert-callback"]
    assert kube[-1]["args"][:2] == ["-nmonitoring", "patch"]
    assert not any(manifest(" ".join(c["args"])) in ("irlo", "pemba", "nfs-client") for c in kube)


def test_dry_run_with_every_optional_component(run_installer):
    env = {**ENV, "HARBOR_ENABLED": "1", "HARBOR_EXPOSE_TYPE": "ingress", "NFS_HOST": "10.0.0.9",
           "IRLO_ENABLED": "1", "PEMBA_ENABLED": "1", "MYSQL_CLUSTER_ENABLED": "1", "VARRO_INSTALL": "1"}
    run = run_installer(["install", "tavira", "--dry-run"], env=env, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr

    components = ["harbor", "nfs-storageclass", "mysql-cluster", "redis", "platform", "dunmo", "osmer",
                  "irlo", "pemba"]
    assert installing(run) == ["tavira", *components]
    assert installed(run) == [*components, "tavira"]
    assert skipped(run) == []
    assert run.parts_stdout().endswith(BANNER + "[I] tavira is installed\n")

    # Nothing reached the cluster; the host was prepared all the same.
    assert run.calls_of("kubectl") == [] and run.calls_of("helm") == []
    assert [c["args"] for c in run.calls_of("sysctl")] == [["-p", "/etc/sysctl.d/tavira.conf"]]
    for tool in ("kubectl", "docker", "helm"):
        assert (run.upper / "usr/local/bin" / tool).is_symlink()
    assert (run.scratch / "logstash/config/logstash.conf").is_file()

    lines = run.dry_run_lines()
    assert lines[:2] == ["/usr/local/bin/kubectl  create ns harbor-system", "/usr/local/bin/kubectl  create ns orvex-system"]
    lines = lines[2:]
    assert manifest(lines[0]) == "local-path-storage"
    helm = [l for l in lines if l.startswith("/usr/local/bin/helm ")]
    assert len(helm) == 2 and helm[0] == "/usr/local/bin/helm uninstall harbor --namespace harbor-system"
    assert helm[1].startswith("/usr/local/bin/helm install harbor -f ")
    names = [manifest(l) for l in lines]
    assert "nfs-client" in names and not any(n and n.startswith("varro") for n in names)
    osmer_at = names.index("osmer")
    assert names[osmer_at:osmer_at + 8] == ["osmer", "osmer-agent", "osmer-alarm", "osmer-alertmanager",
                                            "osmer-operator", "osmer-alert-callback", "osmer-agent-irlo",
                                            "es-prometheus-exporter"]
    assert "patch prometheus k8s" in lines[osmer_at + 8]
    assert names[osmer_at + 9:osmer_at + 9 + 6] == [None, "irlo", "zookeeper", "kafka", "logstash",
                                                   "elasticsearch"]
    assert names[-2:] == ["pemba", "pemba-web"]
    assert "pemba.sql" in lines[-3]

    # The ingress registry's completed host reached the values of the chart.
    values = next(run.scratch.glob("harbor.yml_*.tmp")).read_text()
    assert 'core: "registry.orvex.example"' in values
    assert 'externalURL: "https://registry.orvex.example"' in values
