"""`plan`: what an install would change, asked of the fake cluster read-only."""

import base64
import json
import re

import pytest

REDIS_PASSWORD = "r3dis-Secret-value"
DB_PASSWORD = "db-Secret-value-9"
ENV = {"NO_COLOR": "1", "K8S_VIP": "192.0.2.10", "REDIS_PASSWORD": REDIS_PASSWORD, "DB_PASSWORD": DB_PASSWORD}

# kubectl diff of redis.yml: the Secret is new, the Deployment changes, the
# Service is as it was (kubectl leaves it out).
REDIS_DIFF = f"""diff -u -N /tmp/LIVE-1234/v1.Secret.orvex-system.redis-secret /tmp/MERGED-5678/v1.Secret.orvex-system.redis-secret
--- /tmp/LIVE-1234/v1.Secret.orvex-system.redis-secret\t2026-12-18 10:00:00.000000000 +0000
+++ /tmp/MERGED-5678/v1.Secret.orvex-system.redis-secret\t2026-12-18 10:00:00.000000000 +0000
@@ -0,0 +1,9 @@
+apiVersion: v1
+data:
+  password: {base64.b64encode(REDIS_PASSWORD.encode()).decode()}
+kind: Secret
+metadata:
+  name: redis-secret
+  namespace: orvex-system
+stringData:
+  password: {REDIS_PASSWORD}
diff -u -N /tmp/LIVE-1234/apps.v1.Deployment.orvex-system.redis /tmp/MERGED-5678/apps.v1.Deployment.orvex-system.redis
--- /tmp/LIVE-1234/apps.v1.Deployment.orvex-system.redis\t2026-12-18 10:00:00.000000000 +0000
+++ /tmp/MERGED-5678/apps.v1.Deployment.orvex-system.redis\t2026-12-18 10:00:00.000000000 +0000
@@ -6,7 +6,8 @@
   generation: 3
   name: redis
   namespace: orvex-system
 spec:
-  replicas: 2
+  replicas: 1
+  revisionHistoryLimit: 10
   selector:
     matchLabels:
"""

DIFF_CHANGES = {"tool": "kubectl", "match": r"diff -f .*redis\.yml", "stdout": REDIS_DIFF, "exit": 1}
DIFF_SAME = {"tool": "kubectl", "match": r"diff -f ", "exit": 0}
DIFF_ERROR = {"tool": "kubectl", "match": r"diff -f ", "stderr": "error: the server rejected the manifest\n",
              "exit": 2}
READY_REFUSED = {"tool": "kubectl", "match": r"get --raw /readyz",
                 "stderr": "The connection to the server 192.0.2.10:6443 was refused\n", "exit": 1}
RELEASE_THERE = {"tool": "helm", "match": r"^status harbor ",
                 "stdout": '{"name": "harbor", "info": {"status": "deployed"}, "namespace": "harbor-system"}\n'}
RELEASE_ABSENT = {"tool": "helm", "match": r"^status harbor ", "stderr": "Error: release: not found\n", "exit": 1}

# What a plan must never call: anything that writes.
WRITING = {("kubectl", "apply"), ("kubectl", "exec"), ("kubectl", "create"), ("kubectl", "patch"),
           ("kubectl", "delete"), ("helm", "install"), ("helm", "uninstall"), ("helm", "upgrade")}
# The host's tools that are fakes; links are looked for in the sandbox's upper layer.
HOST_TOOLS = {"firewall-cmd", "sysctl", "docker"}


def plan(run_installer, args, rules=(), env=None):
    return run_installer(["plan", *args], env={**ENV, **(env or {})}, rules=list(rules))


def writing_calls(run):
    out = []
    for c in run.all_calls:
        verb = next((a for a in c["args"] if not a.startswith("-")), "")
        if (c["tool"], verb) in WRITING or c["tool"] in HOST_TOOLS:
            out.append(c)
    return out


def secrets_in(text):
    """The configured secrets, in any form a diff or a line could show them, found in `text`."""
    forms = []
    for value in (REDIS_PASSWORD, DB_PASSWORD, "pw-master-1"):
        forms += [value, base64.b64encode(value.encode()).decode()]
    return [f for f in forms if f in text]


def run_records(run):
    return sorted((run.pkg / "bin/logs/runs").glob("*.json"))


MASTERS = {"BUSINESS_MASTERS": '[{"host":"10.0.0.1","password":"pw-master-1"}]'}


@pytest.mark.parametrize("extra", [[], ["--diff"]])
def test_each_object_is_read_from_the_diff_and_nothing_is_written(run_installer, extra):
    run = plan(run_installer, ["redis", "mysql", "harbor", "platform", "fenra", *extra],
               [DIFF_CHANGES, DIFF_SAME, RELEASE_THERE], env=MASTERS)
    assert run.returncode == 2, run.stderr
    # The table without the diffs, which stand indented under their objects.
    out = "".join(l for l in run.stdout.splitlines(keepends=True) if not l.startswith("    "))
    assert out.startswith("redis\n"
                          "  + create Secret orvex-system/redis-secret\n"
                          "  ~ change Deployment orvex-system/redis (3 lines)\n"), out
    assert "  = unchanged Service orvex-system/redishost\n" in out
    assert "harbor\n  ! REINSTALL (deletes its data) Release harbor-system/harbor\n" in out
    assert "  load auth.sql (runs again: scripts are not compared)\n" in out
    assert "--password ****** (not compared)\n" in out
    assert "this host (not changed by the plan)\n  firewall port 3306/tcp\n  firewall port 8099/tcp\n" in out
    assert out.endswith("plan: 1 to create, 1 to change, 15 unchanged, 1 reinstall (deletes data), 4 SQL loads\n")
    if extra:
        assert "    -  replicas: 2\n    +  replicas: 1\n" in run.stdout
        assert "    +  password: ******\n" in run.stdout, run.stdout
    else:
        assert out == run.stdout
    assert secrets_in(run.stdout + run.stderr) == []
    assert writing_calls(run) == []
    assert [c["args"][0] for c in run.all_calls] == ["get"] + ["diff"] * 2 + ["status"] + ["diff"] * 5
    assert run_records(run) == [], "a plan is no run"
    assert not (run.scratch / "dry-run.sh").exists()


def test_json_holds_the_same_plan(run_installer):
    run = plan(run_installer, ["redis", "harbor", "--output", "json", "--diff"], [DIFF_CHANGES, RELEASE_ABSENT])
    assert run.returncode == 2, run.stderr
    doc = json.loads(run.stdout)
    assert [t["task"] for t in doc["tasks"]] == ["redis", "harbor"]
    redis = doc["tasks"][0]["steps"]
    assert [(s["action"], s["object_kind"], s["name"]) for s in redis] == [
        ("create", "Secret", "redis-secret"), ("change", "Deployment", "redis"), ("unchanged", "Service", "redishost")]
    assert redis[1]["lines"] == 3 and "+  replicas: 1" in redis[1]["diff"]
    assert doc["tasks"][1]["steps"] == [{"kind": "release", "action": "install", "name": "harbor",
                                         "object_kind": "Release", "namespace": "harbor-system",
                                         "line": "+ install Release harbor-system/harbor"}]
    assert doc["summary"] == {"create": 1, "change": 1, "unchanged": 1, "install": 1, "reinstall": 0, "sql_loads": 0}
    assert doc["changes"] is True
    assert secrets_in(run.stdout + run.stderr) == []


def test_nothing_to_change_exits_0(run_installer):
    run = plan(run_installer, ["redis", "mysql"], [DIFF_SAME])
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith("plan: 0 to create, 0 to change, 6 unchanged, 0 reinstalls (delete data), 0 SQL loads\n")
    assert "firewall port 3306/tcp" in run.stdout


def test_a_diff_that_fails_or_an_unreachable_cluster_makes_no_plan(run_installer):
    failed = plan(run_installer, ["redis"], [DIFF_ERROR])
    assert failed.returncode == 1
    assert failed.stdout == ""
    assert "error: the server rejected the manifest" in failed.stderr
    assert "[E] plan: the plan could not be made\n" in failed.stderr

    refused = plan(run_installer, ["redis"], [READY_REFUSED])
    assert refused.returncode == 1
    assert refused.stdout == ""
    assert refused.stderr.endswith("\n[E] plan: the cluster cannot be asked: "
                                   "The connection to the server 192.0.2.10:6443 was refused\n")
    assert [c["args"][:2] for c in refused.all_calls] == [["get", "--raw"]]


def test_the_whole_install_is_planned_without_touching_the_host(run_installer):
    run = plan(run_installer, [], [DIFF_SAME, RELEASE_THERE], env={**MASTERS, "IRLO_ENABLED": "1"})
    assert run.returncode == 2, run.stderr
    out = run.stdout
    assert out.startswith("k8s\n  runs the cluster script on 1 host (the script decides what changes)\ntavira\n"), out
    assert re.search(r"^  run /usr/local/bin/kubectl +create ns orvex-system \(not compared\)$", out, re.M), out
    host = out[out.index("this host"):]
    for step in ("link /usr/local/bin/kubectl", "link /usr/local/bin/helm", "firewall port 3306/tcp",
                 "sysctl file /etc/sysctl.d/tavira.conf"):
        assert f"  {step}\n" in host, host
    assert writing_calls(run) == []
    for tool in ("kubectl", "helm", "docker"):
        assert not (run.upper / "usr/local/bin" / tool).exists(), "no link made"
    assert not (run.upper / "etc/sysctl.d/tavira.conf").exists()
    assert run_records(run) == []
    assert secrets_in(run.stdout + run.stderr) == []


@pytest.mark.parametrize("args, message", [
    (["redsi"], '[E] plan: unknown task "redsi"\n[E]   did you mean "redis"?\n'),
    (["redis", "redis"], "[E] plan: MOD names redis twice\n"),
])
def test_task_names_are_read_as_install_reads_them(run_installer, args, message):
    run = plan(run_installer, args)
    assert run.returncode == 1
    assert run.stderr == message
    assert run.all_calls == []


def test_an_interrupted_plan_says_so_and_changes_nothing(run_installer):
    import signal
    from conftest import start_installer, wait_for_call
    slow = {"tool": "kubectl", "match": r"diff -f ", "delay": 30}
    proc, finish = start_installer(run_installer, ["plan", "redis"], env=ENV, rules=[slow])
    wait_for_call(run_installer, proc, lambda args: args[:1] == ["diff"])
    proc.send_signal(signal.SIGINT)
    run = finish()
    assert run.returncode == 130, run.stderr
    assert "interrupted by SIGINT" in run.stderr
    assert run.stdout == "", "no plan from half the answers"
    assert writing_calls(run) == []
    assert run_records(run) == []


def test_a_component_that_cannot_be_planned_ends_the_plan_as_a_task_does(run_installer):
    # tavira's components run under a manager of their own on the same run: a
    # component that fails ends the plan, not the process.
    run = plan(run_installer, ["tavira"], [DIFF_ERROR, RELEASE_THERE])
    assert run.returncode == 1, run.stderr
    assert run.stdout == ""
    assert "error: the server rejected the manifest" in run.stderr
    assert run.stderr.endswith("[E] plan: the plan could not be made\n"), run.stderr
    assert writing_calls(run) == []
    assert run_records(run) == []
