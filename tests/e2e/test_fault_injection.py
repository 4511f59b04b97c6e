"""Fault injection: one outside command of a task fails (the fake tool's rule)
and the task either ends with the expected error, leaving the later commands
unrun, or notes the failure and goes on."""

import json
import re

import pytest

MASTERS = json.dumps([{"username": "root", "password": "pw", "host": "10.0.0.1"}])


def fail(tool, match, nth=None, code=1):
    rule = {"tool": tool, "match": match, "exit": code, "stderr": f"injected failure of {tool}\n"}
    if nth is not None:
        rule["nth"] = nth
    return rule


def apply_of(name):
    """kubectl apply of the rendered copy of manifest `name`."""
    return rf"^apply -f \S*/{re.escape(name)}\.ya?ml_\d+\.tmp$"


SQL = r"^exec -i db-mysql-0 "
PATCH = r"^-nmonitoring patch prometheus k8s "

# task id -> how it is run: the arguments and the environment.
HOW = {
    "tavira": (["install", "tavira"], {"K8S_VIP": "192.0.2.10"}),
    "harbor": (["install"], {"MOD": "harbor"}),
    "nfs": (["install", "nfs"], {"NFS_HOST": "10.0.0.9"}),
    "nfs-storageclass": (["install"], {"MOD": "nfs-storageclass", "NFS_HOST": "10.0.0.9"}),
    "mysql": (["install"], {"MOD": "mysql"}),
    "mysql-cluster": (["install"], {"MOD": "mysql-cluster"}),
    "redis": (["install"], {"MOD": "redis"}),
    "platform": (["install", "platform"], {}),
    "varro": (["install", "varro"], {"VARRO_INSTALL": "1"}),
    "fenra": (["install"], {"MOD": "fenra", "BUSINESS_MASTERS": MASTERS}),
    "dunmo": (["install", "dunmo"], {}),
    "pipeline": (["install", "pipeline"], {}),
    "irlo": (["install", "irlo"], {"IRLO_ENABLED": "1"}),
    "osmer": (["install", "osmer"], {}),
    "pemba": (["install", "pemba"], {"PEMBA_ENABLED": "1"}),
    # K8S_VIP is this host's address and must be one of the three masters.
    "etcd": (["install", "etcd"], {"MASTERS": "10.0.0.5,10.0.0.6,10.0.0.7", "K8S_VIP": "10.0.0.5"}),
}

# (case id, task, failing command (tool, regex, nth[, its exit code]), exit status, texts that must
#  appear on stdout+stderr, (tool, regex) calls that must not have been made,
#  (tool, regex) calls that must still have been made)
CASES = [
    ("tavira-cluster-check", "tavira", ("kubectl", r"^get nodes ", None), 1,
     ["[E] 无法连接k8s, code:1\n", "[E] tavira exits with error kubectl return code 1\n"], [("kubectl", r"^create ns "), ("helm", r"")], []),
    ("harbor-helm-install", "harbor", ("helm", r"^install harbor ", None), 1,
     ["[E] harbor exits with error load chart returns code 1\n"], [], [("helm", r"^uninstall harbor ")]),
    ("nfs-server-apply", "nfs", ("kubectl", apply_of("nfs-server"), None), 1,
     ["[E] nfs exits with error load YAML returns code 1\n"],
     [("kubectl", apply_of("nfs-client"))], [("firewall-cmd", r"^--reload$")]),
    ("nfs-client-apply", "nfs", ("kubectl", apply_of("nfs-client"), None), 1,
     ["[E] nfs exits with error load YAML returns code 1\n"], [], [("kubectl", apply_of("nfs-server"))]),
    ("nfs-storageclass-apply", "nfs-storageclass", ("kubectl", apply_of("nfs-client"), None), 1,
     ["[E] nfs-storageclass exits with error load YAML returns code 1\n"], [], []),
    ("mysql-apply", "mysql", ("kubectl", apply_of("db"), None), 1,
     ["exit 1\n", "[E] mysql exits with error context canceled\n"], [("kubectl", r"^exec ")], []),
    ("mysql-cluster-apply", "mysql-cluster", ("kubectl", apply_of("db-cluster-mysql"), None), 1,
     ["exit 1\n", "[E] mysql-cluster exits with error context canceled\n"], [("kubectl", r"^exec ")],
     [("kubectl", apply_of("db-cluster-operator"))]),
    ("redis-apply", "redis", ("kubectl", apply_of("redis"), None, 3), 1,
     ["[E] redis exits with error create redis returns code 3\n"], [], []),
    ("platform-sql-ignored", "platform", ("kubectl", SQL, 1), 0,
     ["[I] platform is installed\n"], [],
     [("kubectl", apply_of(n)) for n in ("ingress", "meridel", "cloudform", "auth")]),
    ("platform-ingress-apply", "platform", ("kubectl", apply_of("ingress"), None), 1,
     ["[E] platform exits with error load YAML returns code 1\n"],
     [("kubectl", apply_of(n)) for n in ("meridel", "cloudform", "auth")], [("kubectl", SQL)]),
    ("platform-meridel-apply", "platform", ("kubectl", apply_of("meridel"), None), 1,
     ["[E] platform exits with error load YAML returns code 1\n"],
     [("kubectl", apply_of(n)) for n in ("cloudform", "auth")], [("kubectl", apply_of("ingress"))]),
    ("varro-core-apply", "varro", ("kubectl", apply_of("varro-core"), None), 1,
     ["[E] varro exits with error load YAML returns code 1\n"],
     [("kubectl", apply_of(n)) for n in ("varro-console", "varro-web")], [("kubectl", apply_of("etcd-cluster"))]),
    ("fenra-apply", "fenra", ("kubectl", apply_of("fenra"), None), 1,
     ["[E] fenra exits with error load YAML returns code 1\n"],
     [("kubectl", r"^wait "), ("kubectl", r"addcluster")], []),
    ("fenra-firewall-ignored", "fenra", ("firewall-cmd", r"--add-port", None), 0,
     ["[I] fenra is installed\n"], [], [("kubectl", apply_of("fenra")), ("kubectl", r"addcluster --name business ")]),
    ("fenra-addcluster-ignored", "fenra", ("kubectl", r"addcluster", None), 0,
     ["[I] fenra is installed\n"], [], [("kubectl", r"addcluster --name business ")]),
    ("dunmo-sql-warns", "dunmo", ("kubectl", SQL, 1), 0,
     ["[W] load SQL returns code 1\n", "[I] dunmo is installed\n"], [], [("kubectl", apply_of("dunmo"))]),
    ("dunmo-yml-apply", "dunmo", ("kubectl", apply_of("dunmo"), None), 1,
     ["[E] dunmo exits with error load YAML returns code 1\n"], [], []),
    ("pipeline-apply", "pipeline", ("kubectl", apply_of("pl"), None), 1,
     ["[E] pipeline exits with error load YAML returns code 1\n"], [], [("kubectl", SQL)]),
    ("irlo-irlo-apply", "irlo", ("kubectl", apply_of("irlo"), None), 1,
     ["[E] irlo [FAIL] error:load YAML returns code 1\n", "[E] irlo exits with error load YAML returns code 1\n"],
     [("kubectl", apply_of(n)) for n in ("zookeeper", "kafka", "logstash", "elasticsearch")], []),
    ("irlo-zookeeper-apply", "irlo", ("kubectl", apply_of("zookeeper"), None), 0,
     ["[E] zookeeper [FAIL] error:load YAML returns code 1\n", "[I] irlo is installed\n"], [],
     [("kubectl", apply_of(n)) for n in ("kafka", "logstash", "elasticsearch")]),
    ("osmer-osmer-apply", "osmer", ("kubectl", apply_of("osmer"), None), 1,
     ["[E] osmer [FAIL] error:load YAML returns code 1\n", "[E] osmer exits with error load YAML returns code 1\n"],
     [("kubectl", apply_of("osmer-agent")), ("kubectl", PATCH)], []),
    ("osmer-alarm-apply", "osmer", ("kubectl", apply_of("osmer-alarm"), None), 0,
     ["[E] osmer-alarm [FAIL] error:load YAML returns code 1\n", "[I] osmer is installed\n"], [],
     [("kubectl", apply_of("osmer-alert-callback")), ("kubectl", PATCH)]),
    ("osmer-patch-ignored", "osmer", ("kubectl", PATCH, None), 0,
     ["[I] osmer is installed\n"], [], []),
    ("pemba-yml-warns", "pemba", ("kubectl", apply_of("pemba"), None), 0,
     ["[W] load YAML returns code 1\n", "[I] pemba is installed\n"], [], [("kubectl", apply_of("pemba-web"))]),
    ("pemba-web-apply", "pemba", ("kubectl", apply_of("pemba-web"), None), 1,
     ["[E] pemba exits with error load YAML returns code 1\n"], [], [("kubectl", apply_of("pemba"))]),
    ("etcd-docker-run", "etcd", ("docker", r"^run ", None, 125), 1,
     ["exit 125\n", "[E] etcd exits with error context canceled\n"], [("docker", r"^exec ")],
     [("firewall-cmd", r"^--reload$")]),
]


def made(run, tool, pattern):
    return [c for c in run.calls if c["tool"] == tool and re.search(pattern, " ".join(c["args"]))]


@pytest.mark.parametrize("task,failing,status,texts,not_run,still_run",
                         [pytest.param(*row[1:], id=row[0]) for row in CASES])
def test_failing_command(run_installer, task, failing, status, texts, not_run, still_run):
    args, env = HOW[task]
    tool, match, nth, code = (*failing, 1)[:4]
    if task not in ("tavira", "etcd"):
        run_installer.link_tools()
    run = run_installer(args, env={"NO_COLOR": "1", **env}, rules=[fail(tool, match, nth, code)])
    output = run.stdout + run.stderr

    # The fault was really injected: the failing call was made and answered by the rule.
    assert [c for c in run.calls if c["tool"] == tool and c.get("rule") == 0], output
    assert run.returncode == status, output
    for text in texts:
        assert text in output, output
    if status:
        assert f"[I] {task} is installed\n" not in run.stdout
    for t, pattern in not_run:
        assert not made(run, t, pattern), (t, pattern, run.command_lines(t))
    for t, pattern in still_run:
        assert made(run, t, pattern), (t, pattern, run.command_lines(t))
