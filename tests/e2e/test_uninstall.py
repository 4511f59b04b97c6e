"""`uninstall`: components off the fake cluster, their data kept unless purging is
confirmed, backups first."""

import gzip
import hashlib
import json
import re
import signal
import stat

import pytest

from test_record import SCHEMA, validate
from test_status import NODES

DB_PASSWORD = "db-Uninstall-pw-7"
HARBOR_PASSWORD = "harbor-Admin-pw-3"
ENV = {"NO_COLOR": "1", "K8S_VIP": "192.0.2.10", "DB_PASSWORD": DB_PASSWORD, "HARBOR_ADMIN_PASSWORD": HARBOR_PASSWORD}


def pvc_list(*claims):
    return json.dumps({"items": [{"metadata": {"name": name}, "spec": {"volumeName": volume},
                                  "status": {"phase": "Bound"}} for name, volume in claims]})


CLAIMS = [
    {"tool": "kubectl", "match": r"get pvc -n orvex-system ",
     "stdout": pvc_list(("data-db-mysql-0", "pv-123"), ("redis-data", "pv-456"))},
    {"tool": "kubectl", "match": r"get pvc -n harbor-system ", "stdout": pvc_list(("harbor-registry", "pv-h1"))},
    {"tool": "kubectl", "match": r"get pvc ", "stdout": '{"items": []}'},
]
RELEASE_THERE = {"tool": "helm", "match": r"^status harbor ",
                 "stdout": '{"name": "harbor", "info": {"status": "deployed"}}\n'}
RELEASE_ABSENT = {"tool": "helm", "match": r"^status harbor ", "stderr": "Error: release: not found\n", "exit": 1}
DUMP = "-- MariaDB dump\nCREATE TABLE t (id int);\nINSERT INTO t VALUES (1);\n"
DUMP_RULE = {"tool": "kubectl", "match": r"^exec .*mysqldump", "stdout": DUMP}
DUMP_FAILS = {"tool": "kubectl", "match": r"^exec .*mysqldump", "stderr": "mysqldump: Got error: 1045\n", "exit": 2}
VALUES = {"tool": "helm", "match": r"^get values harbor ", "stdout": f"harborAdminPassword: {HARBOR_PASSWORD}\n"}
RULES = [*CLAIMS, RELEASE_THERE, DUMP_RULE, VALUES]

def uninstall(run_installer, args, rules=RULES, env=None):
    run_installer.link_tools()
    return run_installer(["uninstall", *args], env={**ENV, **(env or {})}, rules=list(rules))


def verbs(run):
    """Each cluster call as "tool verb": the order an uninstall makes them in."""
    out = []
    for c in run.all_calls:
        if c["tool"] not in ("kubectl", "helm"):
            continue
        words = [a for a in c["args"] if not a.startswith("-")]
        out.append(f"{c['tool']} {' '.join(words[:2])}")
    return out


def secrets_in(text):
    return [s for s in (DB_PASSWORD, HARBOR_PASSWORD) if s in text]


def newest_record(run):
    """The newest record, with its id (the file's stem) as "id"."""
    runs = sorted((run.pkg / "bin/logs/runs").glob("*.json"))
    return {**json.loads(runs[-1].read_text()), "id": runs[-1].stem} if runs else None


def test_volumes_kept_and_backups_made_before_the_first_delete(run_installer):
    run = uninstall(run_installer, ["mysql", "redis", "harbor", "--yes"])
    assert run.returncode == 0, run.stdout + run.stderr
    calls = verbs(run)
    first_delete = next(i for i, v in enumerate(calls) if v.startswith("kubectl delete") or v == "helm uninstall harbor")
    before = calls[:first_delete]
    assert [v for v in before if v.startswith("kubectl patch")] == ["kubectl patch pv"] * 3, calls
    assert "kubectl exec db-mysql-0" in before and "helm get values" in before, calls
    assert not [v for v in calls[first_delete:] if v.startswith(("kubectl patch", "kubectl exec"))]
    patched = [c["args"] for c in run.all_calls if c["args"][:2] == ["patch", "pv"]]
    assert sorted(a[2] for a in patched) == ["pv-123", "pv-456", "pv-h1"]
    assert all('"persistentVolumeReclaimPolicy":"Retain"' in a[-1] for a in patched)
    # Data stays: no claim, no namespace deleted; the release goes.
    deleted = [c["args"][1:3] for c in run.all_calls if c["tool"] == "kubectl" and c["args"][0] == "delete"]
    assert deleted and not [d for d in deleted if d[0] in ("PersistentVolumeClaim", "pvc", "Namespace", "namespace")]
    assert ["Deployment", "redis"] in deleted and ["StatefulSet", "db-mysql"] in deleted
    assert all("--ignore-not-found" in c["args"] for c in run.all_calls if c["args"][:1] == ["delete"])
    assert "helm uninstall harbor" in calls
    # Components in reverse install order.
    assert run.stdout.index("[I] redis is uninstalling") < run.stdout.index("[I] mysql is uninstalling")
    assert run.stdout.index("[I] harbor is uninstalled") > run.stdout.index("[I] mysql is uninstalled")
    for line in ("[I] kept: PVC orvex-system/data-db-mysql-0 (pv-123, Retain)\n",
                 "[I] kept: PVC harbor-system/harbor-registry (pv-h1, Retain)\n"):
        assert line in run.stdout

    # The backups: owner-only, under an owner-only directory, their digests named.
    record = newest_record(run)
    backups = run.pkg / "bin/logs/backups" / record["id"]
    assert stat.S_IMODE(backups.stat().st_mode) == 0o700
    dump = backups / "mysql.sql.gz"
    values = backups / "harbor-values.yaml"
    for f in (dump, values):
        assert stat.S_IMODE(f.stat().st_mode) == 0o600
        assert f"[I] backup: {f} (sha256 {hashlib.sha256(f.read_bytes()).hexdigest()})\n" in run.stdout
    assert gzip.decompress(dump.read_bytes()).decode() == DUMP
    assert values.read_text() == f"harborAdminPassword: {HARBOR_PASSWORD}\n", "kept whole in the owner-only file"

    # The account: answered by --yes, each component uninstalled with the data it kept.
    assert record["answers"] == [{"question": "uninstall redis, mysql, harbor from orvex-system, harbor-system",
                                  "answer": "yes", "by": "--yes"}]
    outcomes = {s["name"]: (s["outcome"], s["message"]) for s in record["steps"]}
    assert outcomes["mysql"] == ("uninstalled", "data kept: 2 claims")
    assert outcomes["harbor"] == ("uninstalled", "data kept: 1 claim")
    assert secrets_in(run.stdout + run.stderr) == []
    runs = run.pkg / "bin/logs/runs"
    transcript = runs / (record["id"] + ".log")
    assert "mysql is uninstalling" in transcript.read_text()
    assert secrets_in(transcript.read_text() + (runs / (record["id"] + ".json")).read_text()) == []

    status = run_installer(["status"], env=ENV, rules=[{"tool": "kubectl", "match": "get ", "stdout": '{"items": []}'}])
    assert re.search(r"^mysql +mysql +uninstalled \(data kept: 2 claims\) ", status.stdout, re.M), status.stdout
    assert "3 uninstalled, 11 not installed" in status.stdout


def test_a_recorded_install_says_what_goes(run_installer):
    """Installed with tavira, uninstalled by name: the record's objects go, and the
    step is recorded where status looks for it."""
    run_installer.link_tools()
    installed = run_installer(["install"], env={**ENV, "MOD": "tavira", "HARBOR_ENABLED": "0"},
                              rules=[NODES])
    assert installed.returncode == 0, installed.stderr
    applied = [o for s in newest_record(installed)["steps"] if s["name"] == "redis"
               for a in s["applied"] for o in a.get("objects", [])]
    run = uninstall(run_installer, ["redis", "--yes"])
    assert run.returncode == 0, run.stderr
    deleted = [c["args"][1:3] for c in run.all_calls if c["args"][:1] == ["delete"]]
    assert deleted == [[o["kind"], o["name"]] for o in reversed(applied)]
    step = next(s for s in newest_record(run)["steps"] if s["name"] == "redis")
    assert step["parent"] == "tavira"


@pytest.mark.parametrize("answer, code", [("y", 0), ("n", 1), ("", 1)])
def test_a_terminal_is_asked(run_installer, answer, code):
    run_installer.link_tools()
    status, screen, calls = run_installer.on_terminal(["uninstall", "redis"], env=ENV, rules=RULES,
                                                      question="[y/N] ", answer=answer)
    assert status == code, screen
    assert "Uninstall redis from orvex-system? Data is kept (2 volumes). [y/N] " in screen
    writes = [c for c in calls if c["args"][:1] in (["delete"], ["patch"], ["exec"])]
    if code:
        assert "[E] uninstall declined; nothing was changed" in screen
        assert writes == []
    else:
        assert writes


@pytest.mark.parametrize("typed, code", [("orvex-system", 0), ("orvex", 1), ("", 1)])
def test_purging_on_a_terminal_needs_the_namespace_typed(run_installer, typed, code):
    run_installer.link_tools()
    status, screen, calls = run_installer.on_terminal(["uninstall", "redis", "--purge-data"], env=ENV, rules=RULES,
                                                      question="Type orvex-system to delete its data: ", answer=typed)
    assert status == code, screen
    deleted = [c["args"][:2] for c in calls if c["args"][:1] == ["delete"]]
    if code:
        assert "[E] orvex-system was not typed; nothing was changed" in screen
        assert deleted == []
    else:
        assert deleted[-2:] == [["delete", "pvc"], ["delete", "namespace"]]


def test_without_a_terminal_it_needs_yes(run_installer):
    run = uninstall(run_installer, ["redis"])
    assert run.returncode == 1
    assert "[E] uninstall needs a terminal to confirm it, or --yes; nothing was changed\n" in run.stderr
    assert [v for v in verbs(run) if not v.startswith("kubectl get")] == []
    assert newest_record(run) is None


@pytest.mark.parametrize("tasks, confirm, code", [
    (["redis"], None, 1),
    (["redis"], "default", 1),
    (["redis"], "orvex-system,harbor-system", 1),
    (["redis"], "orvex-system", 0),
    (["redis", "harbor"], "orvex-system", 1),
    (["redis", "harbor"], "orvex-system,harbor-system", 0),
])
def test_purging_needs_the_namespace_named(run_installer, tasks, confirm, code):
    args = [*tasks, "--purge-data"] + ([f"--confirm-purge={confirm}"] if confirm else [])
    run = uninstall(run_installer, args)
    assert run.returncode == code, run.stdout + run.stderr
    calls = verbs(run)
    if code:
        assert "nothing was changed" in run.stderr
        assert [v for v in calls if not v.startswith("kubectl get")] == []
        return
    # The volumes are kept even so; claims and namespaces go last.
    assert calls.index("kubectl patch pv") < calls.index("kubectl delete Deployment")
    purged = len(confirm.split(","))
    assert calls[-2 * purged:] == ["kubectl delete pvc", "kubectl delete namespace"] * purged, calls
    record = newest_record(run)
    assert record["answers"][0]["by"] == "--confirm-purge"
    del record["id"]
    validate(record, json.loads(SCHEMA.read_text()))  # raises on a record the schema refuses


def test_a_failed_backup_stops_it_before_any_delete(run_installer):
    run = uninstall(run_installer, ["mysql", "--yes"], rules=[*CLAIMS, DUMP_FAILS])
    assert run.returncode == 1
    assert "[E] backup of mysql failed; nothing was deleted\n" in run.stderr
    assert "[E]   --no-backup uninstalls without backups\n" in run.stderr
    assert not [v for v in verbs(run) if v.startswith("kubectl delete")]
    assert not list((run.pkg / "bin/logs/backups").glob("*/mysql.sql.gz"))

    anyway = uninstall(run_installer, ["mysql", "--yes", "--no-backup"], rules=[*CLAIMS, DUMP_FAILS])
    assert anyway.returncode == 0, anyway.stderr
    assert [v for v in verbs(anyway) if v.startswith("kubectl delete")]
    assert not [v for v in verbs(anyway) if v.startswith("kubectl exec")]


def test_a_dry_run_lists_and_writes_the_script_only(run_installer):
    run = uninstall(run_installer, ["mysql", "harbor", "--dry-run"])
    assert run.returncode == 0, run.stderr
    assert [v for v in verbs(run) if v.split()[1] not in ("get", "status")] == []
    script = (run.scratch / "dry-run.sh").read_text()
    assert "patch pv 'pv-123'" in script or "patch pv pv-123" in script
    assert "delete StatefulSet db-mysql" in script
    assert "helm uninstall harbor" in script
    assert secrets_in(script + run.stdout + run.stderr) == []
    assert "[I]   keep PVC orvex-system/data-db-mysql-0 (pv-123, Retain)\n" in run.stdout
    assert "dry run: the cluster was not changed;" in run.stdout


@pytest.mark.parametrize("mod, removed", [(None, ["osmer", "dunmo", "platform", "redis", "mysql", "harbor"]),
                                          ("redis,mysql", ["redis", "mysql"]),
                                          ("redis,,mysql", None)])
def test_without_names_mod_then_tavira(run_installer, mod, removed):
    run = uninstall(run_installer, ["--yes", "--no-backup"], env={"MOD": mod} if mod else {})
    if removed is None:
        assert run.returncode == 1
        assert run.stderr == "[E] uninstall: MOD holds an empty task name at position 2\n"
        return
    assert run.returncode == 0, run.stderr
    assert re.findall(r"^\[I\] (\S+) is uninstalled$", run.stdout, re.M) == removed


@pytest.mark.parametrize("task", ["k8s", "etcd"])
def test_the_cluster_is_not_ours_to_remove(run_installer, task):
    run = uninstall(run_installer, [task, "--yes"])
    assert run.returncode == 1
    assert run.stderr == f"[E] {task} is not uninstalled by this program: the cluster is removed with its own tooling\n"
    assert run.all_calls == []


def test_running_again_when_everything_is_gone(run_installer):
    gone = [*CLAIMS[2:], RELEASE_ABSENT]
    run = uninstall(run_installer, ["redis", "harbor", "--yes", "--no-backup"], rules=gone)
    assert run.returncode == 0, run.stderr
    assert "helm uninstall harbor" not in verbs(run)
    assert "[I] harbor is uninstalled\n" in run.stdout


def test_the_dump_restores_into_a_fresh_database(run_installer, mariadb, tmp_path):
    """The backup through the fake `kubectl exec`, made by the real mysqldump against
    the real server, and loaded again."""
    from conftest import EXEC_ON_HOST
    mariadb.set_root_password(DB_PASSWORD)
    mariadb.query("DROP DATABASE IF EXISTS uninstall_probe")
    mariadb.query("CREATE DATABASE uninstall_probe")
    mariadb.query("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(40))", "uninstall_probe")
    rows = [(1, "alpha"), (2, "it's \"quoted\""), (3, "dritte Zeile")]
    for row_id, name in rows:
        escaped = name.replace("\\", "\\\\").replace("'", "\\'")
        mariadb.query(f"INSERT INTO t VALUES ({row_id}, '{escaped}')", "uninstall_probe")

    run_installer.link_tools()
    run = run_installer(["uninstall", "mysql", "--yes"], env=ENV, rules=[*CLAIMS, EXEC_ON_HOST],
                        netns=mariadb.netns, hosts=["127.0.0.1 mysqlhost"])
    assert run.returncode == 0, run.stdout + run.stderr
    dump = next((run.pkg / "bin/logs/backups").glob("*/mysql.sql.gz"))
    assert secrets_in(run.stdout + run.stderr) == []

    mariadb.query("DROP DATABASE uninstall_probe")
    restored = tmp_path / "restore.sql"
    restored.write_bytes(gzip.decompress(dump.read_bytes()))
    mariadb.load(restored)
    assert mariadb.query("SELECT id, name FROM t ORDER BY id", "uninstall_probe") == [(str(i), n) for i, n in rows]
    mariadb.query("DROP DATABASE uninstall_probe")


def test_an_interrupted_uninstall_resumes_where_it_stopped(run_installer):
    from conftest import start_installer, wait_for_call
    slow = {"tool": "kubectl", "match": r"^delete StatefulSet db-mysql ", "delay": 30}
    run_installer.link_tools()
    proc, finish = start_installer(run_installer, ["uninstall", "mysql", "redis", "--yes", "--no-backup"],
                                   env=ENV, rules=[slow, *CLAIMS])
    wait_for_call(run_installer, proc, lambda args: args[:2] == ["delete", "StatefulSet"])
    proc.send_signal(signal.SIGTERM)
    run = finish()
    assert run.returncode == 143, run.stderr
    assert "interrupted by SIGTERM" in run.stderr
    calls = [c["args"][:3] for c in run.raw_calls if c["args"][:1] == ["delete"]]
    assert calls[-1] == ["delete", "StatefulSet", "db-mysql"], "nothing after the interrupted delete"
    steps = {s["name"]: s["outcome"] for s in newest_record(run)["steps"]}
    assert steps == {"redis": "uninstalled", "mysql": "failed"}

    resumed = uninstall(run_installer, ["mysql", "redis", "--yes", "--no-backup", "--resume"], rules=CLAIMS)
    assert resumed.returncode == 0, resumed.stderr
    assert re.search(r"^\[I\] redis was uninstalled by the run of \S+, skipping$", resumed.stdout, re.M)
    assert not [c for c in resumed.all_calls if c["args"][:2] == ["delete", "Deployment"]], "redis is not deleted again"
    assert ["delete", "StatefulSet", "db-mysql"] in [c["args"][:3] for c in resumed.all_calls]
