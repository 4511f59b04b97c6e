"""Secrets: with distinctive values for every secret key and debug logging, no
secret shows in clear on the console or in the log file, and the files that
must hold one (rendered templates, dry-run.sh, the inventory) are readable by
their owner only."""

import base64
import json
import os
import stat
import threading

SECRETS = {
    "DB_PASSWORD": "DbPw5ecretQ71",
    "REDIS_PASSWORD": "RedisPw5ecretK42",
    "HARBOR_ADMIN_PASSWORD": "HarborPw5ecretZ93",
    "MERIDEL_APP_SECRET": "MeridelApp5ecretW18",
    "VARRO_SIGNKEY": "VarroSignKey5ecretJ27",
    "VARRO_SIGNSECRET": "VarroSign5ecretX64",
    "FENRA_BUSINESS_PASSWORD": "FenraBizPw5ecretR55",
}
MASTER_PASSWORDS = ["Master1Pw5ecretA11", "Master2Pw5ecretB22"]
MASTERS = [{"username": "root", "password": MASTER_PASSWORDS[0], "host": "10.0.0.1"},
           {"username": "root", "password": MASTER_PASSWORDS[1], "host": "10.0.0.2"}]
ALL_SECRETS = [*SECRETS.values(), *MASTER_PASSWORDS]

ENV = {"NO_COLOR": "1", "LOG_LEVEL": "debug", "K8S_VIP": "10.0.0.5", **SECRETS}
OPTIONAL = {"HARBOR_ENABLED": "1", "HARBOR_EXPOSE_TYPE": "ingress", "NFS_HOST": "10.0.0.9",
            "IRLO_ENABLED": "1", "PEMBA_ENABLED": "1", "VARRO_INSTALL": "1"}
# Every task that can succeed against the fake tools.
LIVE_MOD = "k8s,harbor,nfs,mysql,redis,platform,varro,dunmo,pipeline,osmer,irlo,pemba,fenra"


def leaks(text):
    return [s for s in ALL_SECRETS if s in text]


def holders(run):
    """Files of the scratch directory that hold a secret."""
    found = []
    for path in run.scratch.rglob("*"):
        if path.is_file() and not path.is_symlink() and leaks(path.read_text(errors="replace")):
            found.append(path)
    return found


def loose(paths):
    """The paths that someone other than the owner may read, with their modes."""
    return {str(p): oct(stat.S_IMODE(p.stat().st_mode)) for p in paths
            if stat.S_IMODE(p.stat().st_mode) & 0o077}


def log_text(run):
    """bin/logs/orvex.log; it is made only once something has been logged."""
    path = run.pkg / "bin" / "logs" / "orvex.log"
    return path.read_text(errors="replace") if path.exists() else ""


def test_dry_run_shows_no_secret_and_keeps_files_private(run_installer):
    run = run_installer(["install", "tavira", "--dry-run"], env={**ENV, **OPTIONAL}, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    log = log_text(run)

    assert leaks(run.stdout) == []
    assert leaks(run.stderr) == []
    assert leaks(log) == []

    script = run.scratch / "dry-run.sh"
    assert script.is_file()
    files = holders(run)
    # The secrets did reach the rendered templates and the password files that the
    # script's commands read; the script itself names only those files.
    # (varro and fenra are not components of tavira)
    reached = {SECRETS[k] for k in ("DB_PASSWORD", "REDIS_PASSWORD", "HARBOR_ADMIN_PASSWORD", "MERIDEL_APP_SECRET")}
    assert set(leaks("".join(p.read_text(errors="replace") for p in files))) >= reached
    assert script not in files
    assert any(p.suffix == ".secret" and p.name in script.read_text() for p in files)
    assert loose(files + [script]) == {}


def test_live_install_shows_no_secret_and_keeps_files_private(run_installer):
    run_installer.link_tools()
    env = {**ENV, **OPTIONAL, "MOD": LIVE_MOD, "BUSINESS_MASTERS": json.dumps(MASTERS)}
    run = run_installer(["install"], env=env, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    for task in LIVE_MOD.split(","):
        assert f"[I] {task} is installed\n" in run.stdout, run.stdout
    log = log_text(run)
    assert "ansible-installer returns code 0" in log  # the log file was written
    for key in SECRETS.keys() - {"FENRA_BUSINESS_PASSWORD"}:  # not a listed key
        assert f"[I] {key}=******\n" in run.stdout  # the config listing, masked

    assert leaks(run.stdout) == []
    assert leaks(run.stderr) == []
    assert leaks(log) == []

    # The secrets were really used, and reached the tools on standard input or in
    # files, never in an argument list.
    assert [(c["tool"], c["args"]) for c in run.raw_calls if leaks(" ".join(c["args"]))] == []
    seen = "".join(c.get("stdin") or "" for c in run.raw_calls)
    seen += "".join(p.read_text(errors="replace") for p in holders(run))
    assert set(leaks(seen)) >= set(SECRETS.values())

    inventory = run.pkg / "data" / "business-data" / "ansible" / "config"
    assert set(leaks(inventory.read_text())) == set(MASTER_PASSWORDS)
    assert loose(holders(run) + [inventory]) == {}


def test_no_secret_in_any_argument_list_while_the_install_runs(run_installer):
    """Every process's argument list, read the way any local user can while a whole
    install runs against tools that take their time."""
    run_installer.link_tools()
    env = {**ENV, **OPTIONAL, "MOD": LIVE_MOD, "BUSINESS_MASTERS": json.dumps(MASTERS)}
    slow = [{"tool": "kubectl", "delay": 0.3}]
    found, seen, snapshots = {}, set(), 0
    done = threading.Event()

    def watch():
        nonlocal snapshots
        while not done.is_set():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        line = f.read().replace(b"\0", b" ").decode(errors="replace")
                except OSError:
                    continue
                if "db-mysql-0" in line or "addcluster" in line:
                    seen.add(line)
                if leaks(line):
                    found[pid] = line
            snapshots += 1

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        run = run_installer(["install"], env=env, rules=slow, timeout=300)
    finally:
        done.set()
        watcher.join()
    assert run.returncode == 0, run.stdout + run.stderr
    assert found == {}
    # The watch did see the commands that carry a secret on their input.
    assert snapshots > 50
    assert any("addcluster" in l for l in seen) and any("exec mysql" in l for l in seen), seen


def test_a_secret_in_a_failed_cluster_check_is_masked(run_installer):
    """The cluster check is the run's first child: what it prints in a hint line
    is masked like every later line, Base64 inside a registry token included."""
    pw = SECRETS["REDIS_PASSWORD"]
    token = base64.b64encode(f"admin:{pw}".encode()).decode()
    refused = {"tool": "kubectl", "match": r"^get nodes ", "exit": 1,
               "stderr": f"denied: pw={pw}\ndenied: tok={token}\n"}
    run = run_installer(["install", "tavira"], env=ENV, rules=[refused])
    assert run.returncode == 1, run.stdout + run.stderr
    assert "[E]   kubectl: denied: pw=******\n" in run.stderr, run.stderr
    assert "[E]   kubectl: denied: tok=" in run.stderr
    shown = run.stdout + run.stderr
    assert leaks(shown) == [] and token not in shown and token[4:-4] not in shown
    for f in (run.pkg / "bin" / "logs").rglob("*"):
        if f.is_file():
            assert leaks(f.read_text(errors="replace")) == [], f
