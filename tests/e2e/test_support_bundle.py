"""`orvex-installer support-bundle`: one owner-only tar.gz of the runs, logs,
rendered files, check, status and the cluster's state, with no secret value in
any member.

The runs are configured with a distinctive value for every secret key and
passwords in the host lists; each secret is then searched in every member in
every form it could take there (as it is, shell-quoted, JSON-escaped, escaped as
in the inventory, Base64 alone or inside a longer token)."""

import base64
import hashlib
import json
import os
import re
import shlex
import stat
import tarfile
import time

import pytest

from conftest import InstallerRunner, lay_out_package

SECRETS = {
    "DB_PASSWORD": "DbPw5ecret'Q71",
    "REDIS_PASSWORD": "RedisPw5ecretK42",
    "HARBOR_ADMIN_PASSWORD": "HarborPw5ecret$Z93",
    "MERIDEL_APP_SECRET": "MeridelApp5ecretW18",
    "VARRO_SIGNKEY": "VarroSignKey5ecretJ27",
    "VARRO_SIGNSECRET": "VarroSign5ecretX64",
    "FENRA_BUSINESS_PASSWORD": "FenraBizPw5ecretR55",
}
MASTER_PASSWORDS = ['Master1Pw5ecret"A11', "Master2Pw5ecret\\B22"]
NODE_PASSWORDS = ["Node1Pw5ecretC33"]
MASTERS = [{"username": "root", "password": MASTER_PASSWORDS[0], "host": "10.0.0.1"},
           {"username": "root", "password": MASTER_PASSWORDS[1], "host": "10.0.0.2"}]
NODES_LIST = [{"username": "root", "password": NODE_PASSWORDS[0], "host": "10.0.0.3"}]
KEEPALIVED_PASSWORDS = ["KeepAlived5ecretH08"]
KEEPALIVED = [{"username": "root", "password": KEEPALIVED_PASSWORDS[0], "host": "10.0.0.4"}]
HOST_LISTS = {"BUSINESS_MASTERS": json.dumps(MASTERS), "BUSINESS_NODES": json.dumps(NODES_LIST),
              "KEEPALIVEDHOST": json.dumps(KEEPALIVED)}
ALL_SECRETS = [*SECRETS.values(), *MASTER_PASSWORDS, *NODE_PASSWORDS, *KEEPALIVED_PASSWORDS,
               *HOST_LISTS.values()]

ENV = {"NO_COLOR": "1", "LOG_LEVEL": "debug", "K8S_VIP": "10.0.0.5", **SECRETS, **HOST_LISTS}
LIVE_MOD = "k8s,harbor,mysql,redis,platform,dunmo,osmer"
NODES = {"tool": "kubectl", "match": r"^get nodes",
         "stdout": "NAME STATUS ROLES AGE VERSION INTERNAL-IP\nm1 Ready master 1d v1.19.4 10.0.0.1\n"}
REFUSED = "The connection to the server 127.0.0.1:6443 was refused - did you specify the right host or port?"
LAST_LINE = re.compile(r"^\[I\] support bundle: (/\S+\.tar\.gz) \((\d+ bytes|\d+\.\d (?:KiB|MiB))\)$")
MIB = 1 << 20


def forms(secret):
    """Every text in which `secret` could stand in a member."""
    out = {secret, shlex.quote(secret), json.dumps(secret)[1:-1],
           secret.replace("\\", "\\\\").replace('"', '\\"'), base64.b64encode(secret.encode()).decode()}
    for shift in (1, 2):  # inside a longer Base64 text, such as a registry token
        enc = base64.b64encode(b"\0" * shift + secret.encode()).decode()
        out.add(enc[shift + 1:(shift + len(secret.encode())) // 3 * 4])
    return {f for f in out if len(f) >= 8}


def leaks(text):
    return sorted({s for s in ALL_SECRETS for f in forms(s) if f in text})


def members(path):
    with tarfile.open(path, "r:gz") as tar:
        return {m.name.split("/", 1)[1]: (m, tar.extractfile(m).read()) for m in tar.getmembers()}


def cluster_calls(run):
    """The calls that ask the cluster: the tools' own version questions left out."""
    return [c for c in run.calls if not (c["args"][:1] == ["version"] or c["args"] == ["--version"])]


def bundle(runner, args=(), rules=(), env=ENV):
    runner.link_tools()
    run = runner(["support-bundle", *args], env=env, rules=list(rules))
    assert run.returncode == 0, run.stdout + run.stderr
    # Reads only: the cluster is asked, never changed; the tools say their versions.
    for c in cluster_calls(run):
        assert c["tool"] in ("kubectl", "helm") and c["args"][0] in ("get", "describe", "logs", "status"), c
    assert [" ".join([c["tool"], *c["args"]]) for c in run.calls if c not in cluster_calls(run)] == [
        "kubectl version --client", "helm version --short", "docker --version"]
    m = LAST_LINE.match(run.stdout.splitlines()[-1])
    assert m, run.stdout
    path = m.group(1)
    size = os.stat(path).st_size
    shown = m.group(2)
    if shown.endswith("bytes"):
        assert int(shown.split()[0]) == size
    else:
        value, unit = shown.split()
        assert abs(float(value) * (1024 if unit == "KiB" else MIB) - size) <= (1024 if unit == "KiB" else MIB) / 10
    return run, path


def check_manifest(got):
    """MANIFEST lists every other member with its size and SHA-256 (and, after them,
    in comment lines, what was not collected in time)."""
    lines = got["MANIFEST"][1].decode().splitlines()
    assert lines[0].startswith("#")
    listed = {}
    for line in lines[1:]:
        if line.startswith("# not collected in time: "):
            continue
        size, digest, name = line.split(" ", 2)
        listed[name] = (int(size), digest)
    assert set(listed) == set(got) - {"MANIFEST"}
    for name, (size, digest) in listed.items():
        data = got[name][1]
        assert (len(data), hashlib.sha256(data).hexdigest()) == (size, digest), name


NOT_READY_POD = {"kind": "List", "items": [{
    "kind": "Pod", "metadata": {"name": "redis-5d8f7c-x2x4q", "namespace": "orvex-system",
                                "ownerReferences": [{"kind": "ReplicaSet", "name": "redis-5d8f7c"}]},
    "spec": {"containers": [{"name": "redis"}, {"name": "exporter"}]},
    "status": {"phase": "Pending",
               "conditions": [{"type": "Ready", "status": "False"}],
               "containerStatuses": [{"name": "redis", "ready": False,
                                      "state": {"waiting": {"reason": "CrashLoopBackOff"}}},
                                     {"name": "exporter", "ready": True, "state": {"running": {}}}]}}]}


def cluster_rules():
    """A cluster that answers, with one pod not ready whose description and logs
    hold secrets in clear, as a misconfigured workload may print them."""
    db, redis = SECRETS["DB_PASSWORD"], SECRETS["REDIS_PASSWORD"]
    harbor = SECRETS["HARBOR_ADMIN_PASSWORD"]
    token = base64.b64encode(f"admin:{harbor}".encode()).decode()
    return [
        NODES,
        {"tool": "kubectl", "match": r"^get all,pvc,events -o wide -n orvex-system$",
         "stdout": "NAME READY STATUS\npod/redis-5d8f7c-x2x4q 0/2 CrashLoopBackOff\n"},
        {"tool": "kubectl", "match": r"^get pods -o json -n orvex-system$", "stdout": json.dumps(NOT_READY_POD)},
        {"tool": "kubectl", "match": r"^describe pod redis-5d8f7c-x2x4q -n orvex-system$",
         "stdout": f"Name: redis-5d8f7c-x2x4q\n  Environment:\n    REDIS_PASSWORD: {redis}\n"
                   f"    AUTH: {token}\n"},
        {"tool": "kubectl", "match": r"^logs redis-5d8f7c-x2x4q -c redis --tail=500 -n orvex-system$",
         "stdout": f"connecting with password {json.dumps(db)}\nfatal: auth failed\n"},
        {"tool": "kubectl", "match": r"^logs redis-5d8f7c-x2x4q -c exporter ", "stdout": "exporter up\n"},
        {"tool": "helm", "match": r"^get values harbor --namespace harbor-system -o yaml$",
         "stdout": f"harborAdminPassword: {harbor}\nexpose:\n  type: nodePort\n"},
    ]


@pytest.fixture(scope="module")
def after_runs(orvex_binary, fakes_bin, sandbox_ready, tmp_path_factory):
    """A live install of the cluster and the platform's components, then a dry run,
    with a transcript and the log beside the records."""
    base = tmp_path_factory.mktemp("bundle")
    runner = InstallerRunner(lay_out_package(base / "pkg", orvex_binary), fakes_bin, base)
    runner.link_tools()
    live = runner(["install"], env={**ENV, "MOD": LIVE_MOD}, rules=[NODES], timeout=300)
    assert live.returncode == 0, live.stdout + live.stderr
    dry = runner(["install", "tavira", "--dry-run"], env=ENV, timeout=300)
    assert dry.returncode == 0, dry.stdout + dry.stderr
    runs = runner.pkg / "bin" / "logs" / "runs"
    # A transcript as the run would leave it, holding what a child printed in clear.
    newest = sorted(runs.glob("*.json"))[-1]
    transcript = newest.with_suffix(".log")
    transcript.write_text(f"[I] tavira is installing...\nmysql: password {SECRETS['DB_PASSWORD']}\n")
    transcript.chmod(0o600)
    yield runner, live, dry
    runner.cleanup()


def test_no_secret_in_any_member(after_runs):
    runner, live, dry = after_runs
    inventory = runner.pkg / "data" / "business-data" / "ansible" / "config"
    assert set(leaks(inventory.read_text())) >= set(MASTER_PASSWORDS)  # the runs did use them
    run, path = bundle(runner, rules=cluster_rules())
    assert leaks(run.stdout + run.stderr) == []
    st = os.stat(path)
    assert stat.S_IMODE(st.st_mode) == 0o600 and stat.S_ISREG(st.st_mode)

    got = members(path)
    for name, (info, data) in got.items():
        assert info.isfile() and stat.S_IMODE(info.mode) == 0o600, name
        assert leaks(data.decode(errors="replace")) == [], name
    ids = sorted(p.stem for p in (runner.pkg / "bin" / "logs" / "runs").glob("*.json"))
    want = {"version.txt", "check.json", "status.json", "NOTES", "MANIFEST", "logs/orvex.log", "host.txt", "images.yml",
            "cluster/nodes.txt", "cluster/orvex-system/get-all-pvc-events.txt",
            "cluster/orvex-system/pods/redis-5d8f7c-x2x4q/describe.txt",
            "cluster/orvex-system/pods/redis-5d8f7c-x2x4q/redis.log",
            "cluster/orvex-system/pods/redis-5d8f7c-x2x4q/exporter.log",
            f"runs/{ids[-1]}.log", f"scratch/{ids[-1]}/dry-run.sh", f"check-of-run-{ids[-1]}.json",
            "cluster/helm/harbor-system/harbor-values.yaml",
            *(f"runs/{i}.json" for i in ids)}
    assert want <= set(got), sorted(set(got))
    # The rendered files of both runs, by name; secret files never.
    rendered = {n for n in got if n.startswith("scratch/")}
    assert {n.split("/")[1] for n in rendered} == set(ids)
    assert not [n for n in rendered if n.endswith(".secret")]
    for run_ in (live, dry):
        made = {p.name for p in run_.scratch.glob("*.tmp")}
        stem = next(i for i in ids if i.endswith(f"-{run_.pid}"))
        assert {n.split("/")[2] for n in rendered if n.split("/")[1] == stem} - {"dry-run.sh"} == made

    # Masked, not dropped: each secret's place shows the mask.
    text = {n: d.decode(errors="replace") for n, (_, d) in got.items()}
    assert "REDIS_PASSWORD: ******" in text["cluster/orvex-system/pods/redis-5d8f7c-x2x4q/describe.txt"]
    assert 'connecting with password "******"' in text["cluster/orvex-system/pods/redis-5d8f7c-x2x4q/redis.log"]
    assert "mysql: password ******" in text[f"runs/{ids[-1]}.log"]
    assert "harborAdminPassword: ******\n" in text["cluster/helm/harbor-system/harbor-values.yaml"]
    assert '" ansible_become_pass="' not in "".join(text.values())  # no inventory in the bundle
    version = text["version.txt"].splitlines()
    assert version[0].startswith("orvex-installer version ")
    assert [l.split()[0] for l in version[3:]] == ids[::-1]
    assert json.loads(text["check.json"])["ok"] in (True, False)
    host = dict(line.split(": ", 1) for line in text["host.txt"].splitlines())
    assert set(host) >= {"os", "kernel", "cpus", "memory", "/usr/local/bin/kubectl version --client"}, host
    assert int(host["cpus"]) == os.cpu_count()
    assert any(k.startswith("free under ") for k in host), host
    assert text["images.yml"] == (runner.pkg / "config" / "images.yml").read_text()
    status = json.loads(text["status.json"])
    assert {c["name"]: c["outcome"] for c in status["components"]}["k8s"] == "installed"
    assert text["NOTES"] == "nothing was left out\n"
    check_manifest(got)


def test_the_runs_own_check_is_beside_todays(after_runs):
    # Today's environment lacks the K8S_VIP that the newest run was given.
    runner, _, _ = after_runs
    run, path = bundle(runner, rules=[NODES], env={k: v for k, v in ENV.items() if k != "K8S_VIP"})
    got = members(path)
    newest = sorted(p.stem for p in (runner.pkg / "bin" / "logs" / "runs").glob("*.json"))[-1]
    today = json.loads(got["check.json"][1])
    as_run = json.loads(got[f"check-of-run-{newest}.json"][1])
    said = lambda doc: [f["message"] for f in doc["findings"]]
    assert any(m.startswith("K8S_VIP is empty") for m in said(today)), said(today)
    assert not any(m.startswith("K8S_VIP is empty") for m in said(as_run)), said(as_run)
    for _, data in got.values():
        assert leaks(data.decode(errors="replace")) == []


def test_a_cluster_that_refuses_still_gives_the_local_parts(after_runs):
    runner, _, _ = after_runs
    refuse = [{"tool": "kubectl", "exit": 1, "stderr": REFUSED + "\n"},
              {"tool": "helm", "exit": 1, "stderr": "Error: Kubernetes cluster unreachable\n"}]
    run, path = bundle(runner, rules=refuse)
    # Asked once: the rest of the cluster is not waited for.
    assert [c["args"][:2] for c in cluster_calls(run)] == [["get", "nodes"]]
    got = members(path)
    assert not [n for n in got if n.startswith("cluster/")]
    assert {"version.txt", "check.json", "status.json", "logs/orvex.log"} <= set(got)
    notes = got["NOTES"][1].decode()
    assert f"cluster: nothing collected, the cluster did not answer: {REFUSED}\n" in notes
    assert json.loads(got["status.json"][1])["error"] == REFUSED
    assert f"[W] cluster: nothing collected, the cluster did not answer: {REFUSED}" in run.stdout
    for _, data in got.values():
        assert leaks(data.decode(errors="replace")) == []
    check_manifest(got)


def test_output_file_and_changed_secrets(after_runs, tmp_path):
    runner, _, _ = after_runs
    out = tmp_path / "for-support.tar.gz"
    _, path = bundle(runner, ["--output", str(out)], rules=[NODES])
    assert path == str(out)
    assert set(n.split("/")[0] for n in tarfile.open(out).getnames()) == {"for-support"}

    # Named among the logs, the archive does not take itself in.
    own = runner.pkg / "bin" / "logs" / "mine.tar.gz"
    _, path_own = bundle(runner, ["--output", str(own)], rules=[NODES])
    got_own = members(path_own)
    assert "logs/orvex.log" in got_own and not [n for n in got_own if n.startswith("logs/mine")]
    own.unlink()

    # Never over an existing file: the operator's file stays as it was.
    runner.link_tools()
    again = runner(["support-bundle", "--output", str(out)], env=ENV, rules=[NODES])
    assert again.returncode == 1 and again.calls == []
    assert f"create {out}: File exists" in again.stderr

    # With another DB_PASSWORD today, the old runs' transcripts and rendered files
    # cannot be masked with it: they are left out, and the notes say so.
    changed = {**ENV, "DB_PASSWORD": "OtherDbPw5ecretN00"}
    _, path2 = bundle(runner, rules=[NODES], env=changed)
    got = members(path2)
    assert not [n for n in got if n.startswith("scratch/")]
    assert not [n for n in got if n.startswith("runs/") and n.endswith(".log")]
    notes = got["NOTES"][1].decode()
    assert notes.count("left out: DB_PASSWORD changed since that run") == 2
    for _, data in got.values():
        assert leaks(data.decode(errors="replace")) == []


def test_a_member_over_20_mib_keeps_its_last_20_mib(run_installer):
    logs = run_installer.pkg / "bin" / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    secret = SECRETS["REDIS_PASSWORD"]
    # A secret standing across the point where the cut falls, and one near the end.
    head = b"x" * (MIB + 17)
    body = b"".join(b"line %08d\n" % i for i in range(20 * MIB // 14))
    cut_at = len(head) + len(body) + 200 - 20 * MIB
    tail = b"y" * 180 + secret.encode() + b"\n"
    data = head + body
    data = data[:cut_at - 5] + secret.encode() + data[cut_at - 5 + len(secret):] + tail
    (logs / "orvex.log").write_bytes(data)
    run, path = bundle(run_installer, env={**ENV, "LOG_LEVEL": ""})
    got = members(path)
    log = got["logs/orvex.log"][1]
    assert len(log) == 20 * MIB
    assert log.endswith(b"y" * 180 + b"******\n")
    end = len(b"y" * 180 + b"******\n")
    assert log[-end - 1000:-end] == data[-len(tail) - 1000:-len(tail)]
    text = log.decode()
    assert not any(secret[i:i + 6] in text for i in range(len(secret) - 5))
    assert re.search(r"^logs/orvex\.log: cut to its last 20971520 bytes \(\d+ bytes before them left out\)$",
                     got["NOTES"][1].decode(), re.M)
    assert "[W] logs/orvex.log: cut to its last" in run.stdout
    check_manifest(got)


def test_slow_cluster_calls_end_at_the_bundles_time(run_installer):
    """One pod of five containers whose logs are each slow to come: the bundle ends
    at --timeout, and its MANIFEST names every log it did not get."""
    containers = [f"c{i}" for i in range(1, 6)]
    pod = json.loads(json.dumps(NOT_READY_POD))
    pod["items"][0]["spec"]["containers"] = [{"name": c} for c in containers]
    rules = [NODES,
             {"tool": "kubectl", "match": r"^get pods -o json -n orvex-system$", "stdout": json.dumps(pod)},
             {"tool": "kubectl", "match": r"^logs ", "delay": 8, "stdout": "late\n"}]
    start = time.monotonic()
    run, path = bundle(run_installer, ["--timeout", "4"], rules=rules, env={**ENV, "LOG_LEVEL": ""})
    took = time.monotonic() - start
    # Five calls of 8 s each were 40 s; the whole bundle keeps to its 4 s and the
    # archive's own writing.
    assert took < 25, took
    got = members(path)
    manifest = got["MANIFEST"][1].decode()
    for c in containers:
        assert f"# not collected in time: cluster/orvex-system/pods/redis-5d8f7c-x2x4q/{c}.log\n" in manifest
        assert f"cluster/orvex-system/pods/redis-5d8f7c-x2x4q/{c}.log" not in got
    assert "cluster/orvex-system/pods/redis-5d8f7c-x2x4q/describe.txt" in got
    assert "not collected within the bundle's 4 s (--timeout)" in got["NOTES"][1].decode()
    check_manifest(got)


def test_two_bundles_in_one_second_get_two_names(run_installer):
    logs = run_installer.pkg / "bin" / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    # The default name of every coming second is taken, as by a bundle written in it.
    now = time.time()
    for s in range(-2, 120):
        (logs / f"support-{time.strftime('%Y%m%dT%H%M%SZ', time.gmtime(now + s))}.tar.gz").write_bytes(b"")
    _, path = bundle(run_installer, rules=[NODES], env={**ENV, "LOG_LEVEL": ""})
    assert re.fullmatch(r".*/bin/logs/support-\d{8}T\d{6}Z-2\.tar\.gz", path), path


def test_the_inventorys_passwords_are_masked_without_the_host_lists(run_installer):
    """An earlier run's inventory holds the hosts' passwords: a bundle made from
    an environment without the host lists still hides them."""
    password = "Inventory5ecret\"Q19"
    inventory = run_installer.pkg / "data" / "business-data" / "ansible" / "config"
    inventory.write_text('[master]\n10.0.0.1 ansible_ssh_user=root ansible_ssh_pass="Inventory5ecret\\"Q19" '
                         'ansible_become_pass="Inventory5ecret\\"Q19"\n')
    logs = run_installer.pkg / "bin" / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    (logs / "orvex.log").write_text(f"ssh login as root with {password}\n")
    env = {k: v for k, v in ENV.items() if k not in HOST_LISTS}
    run, path = bundle(run_installer, rules=[{"tool": "kubectl", "exit": 1, "stderr": REFUSED + "\n"}], env=env)
    text = members(path)["logs/orvex.log"][1].decode()
    assert "ssh login as root with ******" in text, text
    assert password not in text and "Inventory5ecret" not in text
