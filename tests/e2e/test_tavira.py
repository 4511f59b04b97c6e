"""Task tavira: tool links, the cluster check, namespaces, the local-path storage
class, the component list and the banner, in dry-run and against fake clusters."""

import re

import pytest

from conftest import POD_MYSQL

VIP = "192.0.2.10"
ENV = {"NO_COLOR": "1", "K8S_VIP": VIP}
# kubectl's answer to the master query: a header and one master.
NODES = {"tool": "kubectl", "match": r"^get nodes ",
         "stdout": "NAME STATUS ROLES AGE VERSION INTERNAL-IP\nm1 Ready master 1d v1.19.4 10.0.0.1\n"}
MASTER_QUERY = ["get", "nodes", "-owide", "--selector=node-role.kubernetes.io/master"]
CONTROL_PLANE_QUERY = ["get", "nodes", "-owide", "--selector=node-role.kubernetes.io/control-plane"]
# Asked only once no master was found: how many nodes the cluster has at all.
ALL_NODES_QUERY = ["get", "nodes", "--no-headers", "-o", "name"]
KUBE = "/usr/local/bin/kubectl  "
DB_PASSWORD = "Wuxbeln@5836"  # the documented default


def tagged(run, tag, text):
    return re.findall(rf"^\[{tag}\] {text}$", run.stdout + run.stderr, re.M)


def expected_dry_run(scratch, database):
    s = re.escape(str(scratch))

    def apply(name):
        return re.escape(KUBE + "apply -f ") + s + "/" + re.escape(name) + r"_\d+\.tmp"

    def sql(name):
        return (re.escape("{ cat ") + s + r"/DB_PASSWORD_\d+\.secret" + re.escape(" && cat; } <") + s + "/"
                + re.escape(name) + r"_\d+\.tmp" + re.escape(f" | {KUBE.rstrip()} exec -i db-mysql-0 -norvex-system -- "
                                                            f"sh -c '{POD_MYSQL}-hmysqlhost -uroot'"))

    helm = (re.escape("/usr/local/bin/helm install harbor -f ") + s + r"/harbor\.yml_\d+\.tmp"
            + re.escape(" --namespace harbor-system ") + s + re.escape("/harbor-helm-1.3.6.chart"))
    return [
        # The namespaces the live run creates, so that the script replays.
        re.escape(KUBE + "create ns harbor-system"),
        re.escape(KUBE + "create ns orvex-system"),
        apply("local-path-storage.yaml"),
        re.escape("/usr/local/bin/helm uninstall harbor --namespace harbor-system"),
        helm,
        *[apply(f) for f in database],
        apply("redis.yml"),
        sql("auth.sql"), sql("cloudform.sql"), sql("meridel.sql"), sql("audit.sql"),
        apply("ingress.yml"), apply("meridel.yml"), apply("cloudform.yml"), apply("auth.yml"),
        sql("dunmo.sql"), sql("cicd.sql"), apply("dunmo.yml"),
        sql("osmer.sql"), sql("osmer_tpl.sql"), sql("osmer_exporter.sql"), sql("osmer_metric.sql"),
        apply("osmer.yml"), apply("osmer-agent.yml"), apply("osmer-alarm.yml"),
        apply("osmer-alertmanager.yml"), apply("osmer-operator.yml"), apply("osmer-alert-callback.yml"),
        re.escape(KUBE + "-nmonitoring patch prometheus k8s --type=\"merge\" -p='{\"spec\":{\"additionalAlertManagerConfigs\":"
                  "{\"key\":\"osmer-prometheus-additional.yaml\",\"name\":\"osmer-additional-alert-configs\"}}}'"),
    ]


@pytest.mark.parametrize("cluster, database, installed_db", [
    (None, ["db.yml"], "mysql"),
    ("true", ["db.yml"], "mysql"),
    ("1", ["db-cluster-operator.yaml", "db-cluster-mysql.yaml"], "mysql-cluster"),
])
def test_dry_run_records_every_step_in_order(run_installer, cluster, database, installed_db):
    env = dict(ENV)
    if cluster is not None:
        env["MYSQL_CLUSTER_ENABLED"] = cluster
    # "true" counts as off; the gate would stop the run for it.
    skip = ["--skip-check"] if cluster == "true" else []
    run = run_installer(["install", "tavira", "--dry-run", *skip], env=env)
    assert run.returncode == 0, run.stdout + run.stderr

    lines = run.dry_run_lines()
    want = expected_dry_run(run.scratch, database)
    assert len(lines) == len(want), "\n".join(lines)
    for line, pattern in zip(lines, want):
        assert re.fullmatch(pattern, line), (line, pattern)
    # Each script's password line waits in an owner-only file for the replay.
    secrets = sorted(run.scratch.glob("DB_PASSWORD_*.secret"))
    assert secrets and all(p.read_text() == DB_PASSWORD + "\n" and p.stat().st_mode & 0o777 == 0o600
                           for p in secrets)

    # The components, pre-checked first, in the list's order.
    checked = re.findall(r"^\[I\] Checking (\S+) $", run.stdout, re.M)
    assert checked == ["harbor", "nfs-storageclass", installed_db, "redis", "platform", "dunmo", "osmer",
                       "irlo", "pemba"]
    assert tagged(run, "I", r"(\S+) is skipped") == ["nfs-storageclass", "irlo", "pemba"]
    assert tagged(run, "I", r"(\S+) is installed") == ["harbor", installed_db, "redis", "platform", "dunmo",
                                                       "osmer", "tavira"]
    # The summary and the last line say what a dry run did.
    assert re.search(r"^\[I\] 10 steps: 7 planned, 3 skipped; whole run ", run.stdout, re.M)
    assert "installed" not in run.stdout[run.stdout.find("Run summary:"):]
    assert run.stdout.endswith(
        f"[I] dry run: the cluster was not changed; {len(want)} commands are in {run.scratch}/dry-run.sh; "
        f"this host: links /usr/local/bin/{{kubectl,docker,helm}}, firewall port 3306/tcp; "
        f"see 'orvex-installer plan' for what would change on the cluster\n")

    # No cluster command ran; the links and the firewall are host-side and do.
    assert [c["tool"] for c in run.calls] == ["firewall-cmd", "firewall-cmd"]
    for tool in ("kubectl", "docker", "helm"):
        link = run.upper / "usr/local/bin" / tool
        assert link.is_symlink()
        assert link.readlink() == run.pkg / "data" / "bin" / tool

    # The banner shows K8S_VIP when URL_DOMAIN is unset, and comes last.
    assert run.parts_stdout().endswith(
        "[I] Congratulations!\n"
        "[I] Tavira installed successfully\n"
        f"[I] You can access http://{VIP}/almon for administrator\n"
        f"[I] and access http://{VIP}/ for common user\n"
        "[I] tavira is installed\n")


def test_dry_run_banner_keeps_a_configured_domain(run_installer):
    env = {**ENV, "URL_DOMAIN": "console.example.com:30080", "HTTP_PROTOCOL": "https"}
    run = run_installer(["install", "tavira", "--dry-run"], env=env)
    assert run.returncode == 0, run.stderr
    assert "[I] You can access https://console.example.com:30080/almon for administrator\n" in run.stdout
    assert "[I] and access https://console.example.com:30080/ for common user\n" in run.stdout


@pytest.mark.parametrize("rule, messages, queries", [
    ({"tool": "kubectl", "match": r"^get nodes ", "stderr": "The connection was refused\n", "exit": 1},
     ["[E] 无法连接k8s, code:1", "[E] tavira exits with error kubectl return code 1"], [MASTER_QUERY]),
    # kubectl answers, but no node carries a master's label: only the header comes.
    ({"tool": "kubectl", "match": r"^get nodes ", "stdout": "NAME STATUS ROLES AGE VERSION\n"},
     ["[E] master not found", "[E] tavira exits with error master not found"],
     [MASTER_QUERY, CONTROL_PLANE_QUERY, ALL_NODES_QUERY]),
    (None, ["[E] master not found", "[E] tavira exits with error master not found"],
     [MASTER_QUERY, CONTROL_PLANE_QUERY, ALL_NODES_QUERY]),
])
def test_cluster_check_failure_ends_the_task(run_installer, rule, messages, queries):
    run = run_installer(["install", "tavira"], env=ENV, rules=[rule] if rule else [])
    assert run.returncode == 1
    for m in messages:
        assert m in run.stderr.splitlines(), run.stderr
    # Only the queries ran: no namespace, no storage class, no component.
    assert [c["args"] for c in run.calls] == queries
    assert "Pre check begins" not in run.stdout
    assert run.dry_run_lines() == []


def test_a_cluster_labelled_control_plane_has_its_master_found(run_installer):
    # Kubernetes 1.24 and later label masters control-plane only.
    control_plane = {**NODES, "match": r"^get nodes .*control-plane"}
    run = run_installer(["install", "tavira"], env=ENV, rules=[control_plane], timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert [c["args"] for c in run.calls[:2]] == [MASTER_QUERY, CONTROL_PLANE_QUERY]
    assert "master not found" not in run.stderr
    assert run.calls[2]["args"][:2] == ["create", "ns"]


@pytest.mark.parametrize("harbor, namespaces", [
    ("1", ["harbor-system", "tavira sys;$(touch {marker})"]),
    ("0", ["tavira sys;$(touch {marker})"]),
])
def test_live_run_creates_namespaces_then_storage_class(run_installer, tmp_path, harbor, namespaces):
    marker = tmp_path / "pwned"
    ns = f"tavira sys;$(touch {marker})"
    env = {**ENV, "HARBOR_ENABLED": harbor, "TAVIRA_NAMESPACE": ns}
    run = run_installer(["install", "tavira"], env=env, rules=[NODES], timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr

    kubectl = [c["args"] for c in run.calls_of("kubectl")]
    want = [MASTER_QUERY] + [["create", "ns", n.format(marker=marker)] for n in namespaces]
    assert kubectl[:len(want)] == want
    applied = kubectl[len(want)]
    assert applied[:2] == ["apply", "-f"]
    assert re.fullmatch(re.escape(str(run.scratch)) + r"/local-path-storage\.yaml_\d+\.tmp", applied[2])
    assert not marker.exists()
    # The components ran live, with URL_DOMAIN filled from K8S_VIP for them too.
    assert tagged(run, "I", r"(\S+) is installed")[-1] == "tavira"
    assert f"[I] You can access http://{VIP}/almon for administrator" in run.stdout
