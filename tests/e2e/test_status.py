"""`orvex-installer status`: what the records say each component became, and what
the (fake) cluster says of the workloads the live run applied.

One live `install tavira` leaves the records; each case then scripts the fake
kubectl's answers from the objects the record lists, breaks one of them, and
reads the text, the JSON and the exit status. Status only reads: every call it
makes is a `get` or a `helm status`."""

import json
import os
import stat
from pathlib import Path

import pytest
import yaml

from conftest import InstallerRunner, lay_out_package

VIP = "192.0.2.10"
ENV = {"NO_COLOR": "1", "K8S_VIP": VIP}
NODES = {"tool": "kubectl", "match": r"^get nodes ",
         "stdout": "NAME STATUS ROLES AGE VERSION INTERNAL-IP\nm1 Ready master 1d v1.19.4 10.0.0.1\n"}
WORKLOADS = ("Deployment", "StatefulSet", "DaemonSet")
REFUSED = "The connection to the server 127.0.0.1:6443 was refused - did you specify the right host or port?"


def newest_record(pkg):
    path = sorted((pkg / "bin" / "logs" / "runs").glob("*.json"))[-1]
    return path, json.loads(path.read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def installed(orvex_binary, fakes_bin, sandbox_ready, tmp_path_factory):
    base = tmp_path_factory.mktemp("status")
    runner = InstallerRunner(lay_out_package(base / "pkg", orvex_binary), fakes_bin, base)
    run = runner(["install", "tavira"], env=ENV, rules=[NODES], timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    yield runner, run
    runner.cleanup()


def workloads(rec):
    """(kind, namespace, name) of every workload the run applied, per component."""
    out = {}
    for s in rec["steps"]:
        out[s["name"]] = [(o["kind"], o["namespace"], o["name"])
                          for a in s["applied"] for o in a.get("objects", []) if o["kind"] in WORKLOADS]
    return out


def item(kind, ns, name, ready=1):
    if kind == "DaemonSet":
        status = {"desiredNumberScheduled": 1, "numberReady": ready}
    else:
        status = {"readyReplicas": ready} if ready else {}
    return {"kind": kind, "metadata": {"name": name, "namespace": ns}, "spec": {"replicas": 1}, "status": status}


def waiting_pod(ns, owner_kind, owner, reason):
    return {"kind": "Pod",
            "metadata": {"name": f"{owner}-7c9d-x2x4q", "namespace": ns,
                         "ownerReferences": [{"kind": owner_kind, "name": owner}]},
            "spec": {"containers": [{"name": "main"}]},
            "status": {"phase": "Pending",
                       "conditions": [{"type": "Ready", "status": "False", "reason": "ContainersNotReady"}],
                       "containerStatuses": [{"name": "main", "ready": False,
                                              "state": {"waiting": {"reason": reason}}}]}}


def cluster_rules(tmp_path, lists, helm_state="deployed"):
    """Fake kubectl answering `get ... -n NS -o json` with lists[NS]; helm status
    answering `helm_state`."""
    answers = tmp_path / "answers.json"
    answers.write_text(json.dumps(lists), encoding="utf-8")
    script = ('python3 -c \'import json,sys; a=sys.argv[1:]; ns=a[a.index("-n")+1] if "-n" in a else "";'
              f' print(json.dumps({{"kind": "List", "items": json.load(open("{answers}")).get(ns, [])}}))\' "$@"')
    return [{"tool": "kubectl", "match": r"^get deployments,statefulsets,daemonsets,pods ", "run": script},
            {"tool": "helm", "match": r"^status ",
             "stdout": json.dumps({"name": "harbor", "info": {"status": helm_state}}) + "\n"}]


def lists_for(rec, broken=None, missing=None):
    by_ns = {}
    for comp in workloads(rec).values():
        for kind, ns, name in comp:
            if (kind, name) == missing:
                continue
            ready = 0 if (kind, name) == broken else 1
            by_ns.setdefault(ns or "", []).append(item(kind, ns, name, ready))
            if ready == 0:
                by_ns[ns or ""].append(waiting_pod(ns, "ReplicaSet" if kind == "Deployment" else kind,
                                                   name + ("-5d8f7c" if kind == "Deployment" else ""),
                                                   "ImagePullBackOff"))
    return by_ns


def status(runner, output, rules):
    runner.link_tools()
    args = ["status"] + (["--output", "json"] if output == "json" else [])
    run = runner(args, env=ENV, rules=rules)
    # Reads only: nothing that changes the cluster was called.
    for c in run.calls:
        assert (c["tool"], c["args"][0]) in {("kubectl", "get"), ("helm", "status")}, c
    return run


def text_rows(stdout):
    lines = stdout.splitlines()
    assert lines[0].split() == ["COMPONENT", "TASK", "OUTCOME", "READY", "RUN", "AT"]
    rows, details = {}, {}
    last = None
    for line in lines[1:-1]:
        if line.startswith("  "):
            details.setdefault(last, []).append(line.strip())
            continue
        last = line.split()[0]
        rows[last] = line
    return rows, details, lines[-1]


CASES = {
    # case: (broken workload, missing workload, kubectl refuses, exit status)
    "all ready": (None, None, False, 0),
    "a Deployment at 0/1": (("Deployment", "redis"), None, False, 1),
    "a missing StatefulSet": (None, ("StatefulSet", "db-mysql"), False, 1),
    "kubectl refused": (None, None, True, 2),
}


@pytest.mark.parametrize("case", list(CASES))
def test_status_against_the_cluster(installed, tmp_path, case):
    runner, first = installed
    broken, missing, refused, want = CASES[case]
    _, rec = newest_record(first.pkg)
    if refused:
        rules = [{"tool": "kubectl", "match": r"^get ", "exit": 1, "stderr": REFUSED + "\n"}]
    else:
        rules = cluster_rules(tmp_path, lists_for(rec, broken, missing))

    text = status(runner, "text", rules)
    doc_run = status(runner, "json", rules)
    assert text.returncode == want, text.stdout + text.stderr
    assert doc_run.returncode == want, doc_run.stderr
    doc = json.loads(doc_run.stdout)  # the document alone on standard output
    assert doc["ok"] is (want == 0)

    rows, details, total = text_rows(text.stdout)
    comps = {c["name"]: c for c in doc["components"]}
    assert list(rows) == list(comps) == ["k8s", "tavira", "harbor", "nfs-storageclass", "mysql", "redis",
                                         "platform", "dunmo", "osmer", "irlo", "pemba"]
    # Lines are aligned: every column starts where the header's does.
    header = text.stdout.splitlines()[0]
    for row in rows.values():
        assert row[header.index("OUTCOME")] != " " and row[header.index("OUTCOME") - 1] == " "
    assert rows["k8s"].split()[:3] == ["k8s", "k8s", "not"] and comps["k8s"]["run"] is None
    run_id = newest_record(first.pkg)[0].stem
    for name in ("tavira", "harbor", "mysql", "redis", "osmer"):
        assert comps[name]["outcome"] == "installed" and comps[name]["run"] == run_id
        assert rows[name].split()[4] == run_id
    assert comps["irlo"]["outcome"] == "skipped"

    if refused:
        assert REFUSED in text.stderr and doc["error"] == REFUSED
        assert total == "11 components: 7 installed, readiness unknown, 3 skipped, 1 not installed"
        assert all(c["objects"] == [] for c in doc["components"])
        return
    # Every workload the record lists is reported, with the Helm release.
    for name, objs in workloads(rec).items():
        if name not in comps:
            continue
        got = [(o["kind"], o["namespace"], o["name"]) for o in comps[name]["objects"]
               if o["kind"] != "Pod" and o["kind"] != "HelmRelease"]
        assert got == objs, name
    assert [o for o in comps["harbor"]["objects"] if o["kind"] == "HelmRelease"] == [
        {"kind": "HelmRelease", "namespace": "harbor-system", "name": "harbor", "ready": 1, "desired": 1,
         "reason": ""}]
    if want == 0:
        assert details == {}
        assert total == "11 components: 7 ready, 3 skipped, 1 not installed"
        assert rows["osmer"].split()[3] == "6/6"
        return
    assert total == "11 components: 6 ready, 1 not ready, 3 skipped, 1 not installed"
    kind, name = broken or missing
    comp = next(c for c, objs in workloads(rec).items() if any(o[0] == kind and o[2] == name for o in objs))
    bad = [o for o in comps[comp]["objects"] if o["reason"]]
    if broken:
        assert rows[comp].split()[3] == "0/1"
        assert bad == [
            {"kind": "Deployment", "namespace": "orvex-system", "name": "redis", "ready": 0, "desired": 1,
             "reason": "ImagePullBackOff"},
            {"kind": "Pod", "namespace": "orvex-system", "name": "redis-5d8f7c-7c9d-x2x4q", "ready": 0,
             "desired": 1, "reason": "ImagePullBackOff"}]
        assert details[comp] == ["Deployment orvex-system/redis 0/1 ImagePullBackOff",
                                 "Pod orvex-system/redis-5d8f7c-7c9d-x2x4q 0/1 ImagePullBackOff"]
    else:
        assert bad == [{"kind": "StatefulSet", "namespace": "orvex-system", "name": "db-mysql", "ready": 0,
                        "desired": 1, "reason": "not found"}]
        assert details[comp] == ["StatefulSet orvex-system/db-mysql 0/1 not found"]


def test_the_record_lists_what_each_step_applied(installed):
    _, run = installed
    _, rec = newest_record(run.pkg)
    steps = {s["name"]: s for s in rec["steps"]}
    # Each manifest's objects are those of the rendered file it names.
    for s in rec["steps"]:
        for a in s["applied"]:
            if a["type"] != "manifest":
                continue
            docs = [d for d in yaml.safe_load_all(Path(a["file"]).read_text(encoding="utf-8")) if d]
            assert [(o["apiVersion"], o["kind"], o["namespace"], o["name"]) for o in a["objects"]] == \
                [(d["apiVersion"], d["kind"], d["metadata"].get("namespace"), d["metadata"]["name"]) for d in docs]
    assert {"type": "helm", "release": "harbor", "namespace": "harbor-system"} in steps["harbor"]["applied"]
    sql = [Path(a["file"]).name.split("_")[0] for a in steps["platform"]["applied"] if a["type"] == "sql"]
    assert sql == ["auth.sql", "cloudform.sql", "meridel.sql", "audit.sql"]
    assert ("StatefulSet", "orvex-system", "db-mysql") in workloads(rec)["mysql"]
    assert steps["irlo"]["applied"] == []


def test_a_dry_run_is_a_plan_and_older_records_load(run_installer):
    dry = run_installer(["install", "tavira", "--dry-run"], env=ENV)
    assert dry.returncode == 0, dry.stdout + dry.stderr
    path, rec = newest_record(dry.pkg)
    assert any(a["type"] == "manifest" for s in rec["steps"] for a in s["applied"])

    run = status(run_installer, "text", [])
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.calls == []  # nothing installed: the cluster is not asked
    rows, details, total = text_rows(run.stdout)
    assert rows["harbor"].split()[2:5] == ["planned", "(dry", "run)"]
    assert total == "11 components: 7 planned, 3 skipped, 1 not installed"

    # A record as written before steps listed what they applied.
    for s in rec["steps"]:
        del s["applied"]
    path.write_text(json.dumps(rec), encoding="utf-8")
    os.chmod(path, 0o600)
    doc_run = status(run_installer, "json", [])
    assert doc_run.returncode == 0, doc_run.stderr
    comps = {c["name"]: c for c in json.loads(doc_run.stdout)["components"]}
    assert comps["harbor"]["outcome"] == "planned" and comps["harbor"]["run"] == path.stem
    assert stat.S_IMODE(path.stat().st_mode) == 0o600


def test_wrong_output_format(run_installer):
    run = run_installer(["status", "--output", "yaml"], env=ENV)
    assert run.returncode == 1 and run.calls == []
    assert "--output: yaml not in {text,json}" in run.stderr


def test_a_kubectl_that_hangs_is_ended(installed):
    runner, _ = installed
    hang = [{"tool": "kubectl", "match": r"^get ", "delay": 60}]
    run = status(runner, "json", hang)
    assert run.returncode == 2, run.stderr
    doc = json.loads(run.stdout)
    assert doc["ok"] is False and doc["error"] == "no answer within 10 s"
    assert len(run.calls) == 1  # the first read failed: no other is waited for


def test_records_that_cannot_be_read_are_no_answer(run_installer):
    runs = run_installer.pkg / "bin" / "logs" / "runs"
    runs.parent.mkdir(parents=True, exist_ok=True)
    runs.write_text("")  # where the records' directory should be
    run = run_installer(["status"], env=ENV)
    assert run.returncode == 1, run.stdout + run.stderr
    assert f"[E] status: the run records cannot be read: run records: {runs} is not a directory\n" in run.stderr
