"""SIGINT, SIGTERM and SIGHUP end the whole run: every process it started, the
cluster script's grandchildren included, is gone, the error line names the signal
and the status is 128 + its number. A signal ignored at start stays ignored, and a
closed standard output does not kill the program."""

import fcntl
import functools
import json
import re
import os
import secrets
import signal
import struct
import subprocess
import termios
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime
from pathlib import Path

import pytest

from conftest import (SYSTEM_PATH, InstallerRunner, communicate, read_calls, relist, sandbox_command, start_installer,
                      start_sharing_lock)

ONE_MASTER = '[{"host": "10.0.0.1", "username": "root", "password": "pw"}]'
ENV = {"NO_COLOR": "1", "K8S_VIP": "192.0.2.10"}
NODES_OUT = "NAME STATUS ROLES AGE VERSION INTERNAL-IP\nm1 Ready master 1d v1.19.4 10.0.0.1\n"


def state_of(pid):
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return text[text.rfind(")") + 2]


def with_token(token):
    """Pids of the live processes whose command line holds `token`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if token.encode() in cmdline and state_of(entry.name) not in (None, "Z"):
            found.append(int(entry.name))
    return found


def wait_for_pids(path, count, proc, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if path.exists():
            pids = [int(p) for p in path.read_text().split()]
            if len(pids) >= count:
                return pids
        assert proc.poll() is None, "the installer ended before the slow step started"
        time.sleep(0.05)
    raise AssertionError(f"{path} did not get {count} pids")


def assert_all_gone(pids, token, timeout=10):
    end = time.monotonic() + timeout
    while True:
        alive = [p for p in pids if state_of(p) not in (None, "Z")] + with_token(token)
        if not alive or time.monotonic() > end:
            break
        time.sleep(0.05)
    assert not alive, f"still running: {alive}"


def slow_snippet(pids, token):
    """A recorder `run` snippet: a grandchild that sleeps, and the pids of the
    snippet's shell, the fake tool (its parent) and the sleeper."""
    return f'sleep 300.{token} & echo "$$ $PPID $!" >> {pids}; wait'


def cluster_script(pkg, pids, pgid, token):
    """The package's cluster script: it records its process group, then starts a
    sleeper that ignores SIGTERM, an orphan in a session of its own, and a plain
    sleeper, and waits."""
    script = pkg / "data" / "business-data" / "ansible" / "k8s-install.sh"
    script.write_text(f"""#!/bin/bash
cut -d' ' -f5 /proc/$$/stat > {pgid}
bash -c 'trap "" TERM; sleep 300.{token}; true' &
echo "$! $$" >> {pids}
(setsid sleep 300.{token} & echo "$!" >> {pids})
sleep 300.{token} &
echo "$!" >> {pids}
wait
""")
    script.chmod(0o755)
    relist(pkg, ["data/business-data/ansible/k8s-install.sh"])


def captured_kubectl(pkg, pids, pgid, token):
    """The master query, its output captured (BashString)."""
    return ["install", "tavira"], [{"tool": "kubectl", "match": r"^get nodes ",
                                    "run": slow_snippet(pids, token)}], 3


def console_kubectl(pkg, pids, pgid, token):
    """Namespace creation, on the installer's terminal (BashConsole)."""
    return ["install", "tavira"], [{"tool": "kubectl", "match": r"^get nodes ", "stdout": NODES_OUT},
                                   {"tool": "kubectl", "match": r"^create ns ",
                                    "run": slow_snippet(pids, token)}], 3


def k8s_script(pkg, pids, pgid, token):
    cluster_script(pkg, pids, pgid, token)
    return ["install", "k8s"], [], 4


STEPS = {"captured kubectl": captured_kubectl, "console kubectl": console_kubectl, "cluster script": k8s_script}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
@pytest.mark.parametrize("step", list(STEPS))
def test_signal_ends_every_process_of_the_run(run_installer, package_dir, tmp_path, step, sig):
    pids_file, pgid_file = tmp_path / "pids", tmp_path / "pgid"
    token = str(secrets.randbelow(10**9))  # digits: sleep reads it as the fraction of its time
    args, rules, count = STEPS[step](package_dir, pids_file, pgid_file, token)
    env = {**ENV, "BUSINESS_MASTERS": ONE_MASTER, "LOG_LEVEL": "error"}
    proc, finish = start_installer(run_installer, args, env=env, rules=rules)
    pids = wait_for_pids(pids_file, count, proc)

    os.kill(proc.pid, sig)
    run = finish(timeout=60)

    assert run.returncode == 128 + sig, run.stdout + run.stderr
    assert f"[E] interrupted by {sig.name}\n" in run.stderr
    log = run.pkg / "bin" / "logs" / "orvex.log"
    assert "\tERROR\t" in log.read_text() and f"interrupted by {sig.name}" in log.read_text()
    # The thread that ran the command ended the run, not the signal's.
    trace = log.read_text().split(f"interrupted by {sig.name}\n", 1)[1].split("\n\n", 1)[0]
    assert "orvex::cmd::Execute" in trace and "watchSignals" not in trace, trace
    assert_all_gone(pids, token)
    if step == "cluster script":
        # The script ran in the installer's process group: it kept the terminal.
        assert int(pgid_file.read_text()) == proc.pid


def test_sigint_ignored_at_start_stays_ignored(run_installer, tmp_path):
    done = tmp_path / "done"
    rule = {"tool": "kubectl", "match": r"^get nodes ",
            "run": f"echo $$ > {tmp_path / 'pids'}; sleep 2; touch {done}; exit 1"}
    proc, finish = start_installer(run_installer, ["install", "tavira"], env=ENV, rules=[rule],
                                   ignore=[signal.SIGINT])
    wait_for_pids(tmp_path / "pids", 1, proc)

    os.kill(proc.pid, signal.SIGINT)
    run = finish(timeout=60)

    # The query ran to its end and the task failed on its status, as without the signal.
    assert done.exists()
    assert run.returncode == 1, run.stderr
    assert "[E] tavira exits with error kubectl return code 1\n" in run.stderr
    assert "interrupted" not in run.stderr


def test_closed_standard_output_does_not_kill_the_program(package_dir, sandbox_ready, tmp_path):
    read_end, write_end = os.pipe()
    os.close(read_end)
    argv = sandbox_command([package_dir / "bin" / "orvex-installer", "--version"], upper=tmp_path / "overlay")
    proc = subprocess.Popen(argv, env={"PATH": SYSTEM_PATH, "HOME": str(tmp_path)},
                            stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    os.close(write_end)
    try:
        _, err = communicate(proc, 60)
    finally:
        subprocess.run(["rm", "-rf", f"/tmp/{proc.pid}"], check=False)
    assert proc.returncode == 0, err


# ---------------------------------------------------------------------------
# A signal to the whole process group (Ctrl-C on a terminal) reaches the
# installer and its children at once: a child dies of it, and the run must still
# end as interrupted, with nothing left. The race is caught by repetition.

GROUP_TRIES = 20


def stubborn_cluster_script(pkg):
    """A cluster script whose background loop ignores TERM, INT and HUP, beside an
    orphan in a session of its own and a plain sleeper. Its pid file and token come
    from the environment, so that tries in parallel share the package."""
    script = pkg / "data" / "business-data" / "ansible" / "k8s-install.sh"
    script.write_text("""#!/bin/bash
pids=$TRY_PIDS token=$TRY_TOKEN
bash -c 'trap "" TERM INT HUP; while :; do sleep 0.2; done' loop "$token" &
loop=$!
(setsid sleep "300.$token" & echo "$!" > "$pids.orphan")
sleep "300.$token" &
echo "$$ $loop $(cat "$pids.orphan") $!" > "$pids.tmp" && mv "$pids.tmp" "$pids"
wait
""")
    script.chmod(0o755)
    relist(pkg, ["data/business-data/ansible/k8s-install.sh"])


class TryRunner:
    """What start_installer needs of a runner, for one try in a directory of its own,
    with the package's tools linked as tavira leaves them."""

    def __init__(self, base, workdir):
        self.pkg, self.fakes_bin, self.scratches = base.pkg, base.fakes_bin, base.scratches
        self.workdir, self.runs = workdir, 0

    next_upper = InstallerRunner.next_upper
    link_tools = InstallerRunner.link_tools


def phase_of(phase, pids_file, token):
    """The command line, recorder rules and count of pids of each phase."""
    slow = {"tool": "kubectl", "run": slow_snippet(pids_file, token)}
    if phase == "cluster script":
        return ["install", "k8s"], [], 4
    if phase == "slow kubectl":
        return ["install", "tavira"], [{**slow, "match": r"^get nodes "}], 3
    if phase == "console kubectl":
        return console_kubectl(None, pids_file, None, token)
    if phase == "mysql wait":
        return ["install", "mysql"], [{**slow, "match": r"^exec -i db-mysql-0 "}], 3
    if phase == "fenra wait":  # MOD=fenra
        return ["install"], [{**slow, "match": r"^wait --for=condition=Ready pod/fenra-0 "}], 3
    raise ValueError(phase)


PHASES = ["cluster script", "slow kubectl", "console kubectl", "mysql wait", "fenra wait"]


def one_try(runner, phase, sig, target):
    """Starts a run, signals `target` ("group" or "installer") once the phase's
    processes are up, and returns (left, missed, run): the processes of the run
    alive after it ended, and whether the interruption went unreported (no
    128 + signal, no "interrupted by" line)."""
    runner.workdir.mkdir(parents=True, exist_ok=True)
    pids_file = runner.workdir / "pids"
    token = str(secrets.randbelow(10**9))  # digits: sleep reads it as the fraction of its time
    args, rules, count = phase_of(phase, pids_file, token)
    runner.link_tools()
    # No LOG_LEVEL: the log's stack trace of the error line costs seconds a try.
    # MOD serves the fenra wait (plain `install`); the other commands name their task.
    env = {**ENV, "BUSINESS_MASTERS": ONE_MASTER, "TRY_PIDS": str(pids_file), "TRY_TOKEN": token, "MOD": "fenra"}
    proc, finish = start_installer(runner, args, env=env, rules=rules)
    try:
        pids = wait_for_pids(pids_file, count, proc)
        (os.killpg if target == "group" else os.kill)(proc.pid, sig)
        try:
            run = finish(timeout=30)
        except AssertionError:  # never ended: a process left behind holds its output
            run = None
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    # Every process of the run has ended before the installer did; a second's
    # look only spares the reading of /proc a race of its own.
    end = time.monotonic() + 1
    while True:
        left = sorted({p for p in pids if state_of(p) not in (None, "Z")} | set(with_token(token)))
        if not left or time.monotonic() > end:
            break
        time.sleep(0.05)
    for p in left:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    missed = run is None or run.returncode != 128 + sig or f"[E] interrupted by {sig.name}\n" not in run.stderr
    return left, missed, run


def run_tries(base, tries, workers):
    """Runs the tries (phase, signal, target) `workers` at a time, each in a
    directory and overlay of its own; returns the ones that failed."""
    def go(numbered):
        i, (phase, sig, target) = numbered
        left, missed, run = one_try(TryRunner(base, base.workdir / f"try{i}"), phase, sig, target)
        if left or missed:
            return {"phase": phase, "signal": sig.name, "target": target, "left": left, "missed": missed,
                    "status": run and run.returncode, "stderr": run and run.stderr[-300:]}
        return None

    with ThreadPoolExecutor(max_workers=workers) as pool:
        return [r for r in pool.map(go, enumerate(tries)) if r]


@pytest.mark.parametrize("phase", ["cluster script", "slow kubectl"])
def test_group_signal_ends_the_run_every_time(run_installer, phase):
    stubborn_cluster_script(run_installer.pkg)
    tries = [(phase, sig, "group") for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
             for _ in range(GROUP_TRIES)]
    failed = run_tries(run_installer, tries, workers=3)
    assert failed == [], json.dumps(failed, indent=1)


@pytest.mark.skipif(not os.environ.get("ORVEX_SOAK_TRIES"), reason="the soak runs from scripts/soak-signals.sh")
def test_soak_every_signal_target_and_phase(run_installer):
    """scripts/soak-signals.sh: ORVEX_SOAK_TRIES tries over every signal, target
    and phase; the counts go to ORVEX_SOAK_REPORT."""
    stubborn_cluster_script(run_installer.pkg)
    combos = [(phase, sig, target) for phase in PHASES
              for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP) for target in ("group", "installer")]
    total = int(os.environ["ORVEX_SOAK_TRIES"])
    tries = [combos[i % len(combos)] for i in range(total)]
    failed = run_tries(run_installer, tries,
                       workers=int(os.environ.get("ORVEX_SOAK_WORKERS", "3")))
    report = {"tries": total, "left_a_process": sum(1 for f in failed if f["left"]),
              "missed_the_line": sum(1 for f in failed if f["missed"]), "failed": failed}
    Path(os.environ.get("ORVEX_SOAK_REPORT", "/dev/null")).write_text(json.dumps(report, indent=1))
    assert failed == [], json.dumps(failed, indent=1)


# ---------------------------------------------------------------------------
# A step interrupted while it waits is recorded failed, never installed, and a
# resumed run repeats it.

RECORD_ENV = {**ENV, "NFS_HOST": "10.0.0.9", "DB_PASSWORD": "Db-s3cret-7781", "REDIS_PASSWORD": "rd-s3cret-1206"}
NODES = {"tool": "kubectl", "match": r"^get nodes ", "stdout": NODES_OUT}
NOT_READY = "echo $$ >> {pids}; exit 1"
# step: the command, extra settings, the waiting call and what it does, the steps installed before it
WAITING_STEPS = {
    "mysql check": (["install", "tavira"], {}, r"^exec -i db-mysql-0 ", NOT_READY, ["harbor", "nfs-storageclass"]),
    "mysql apply": (["install", "tavira"], {}, r"^apply -f \S*/db\.ya?ml_\d+\.tmp$", None,
                    ["harbor", "nfs-storageclass"]),
    "mysql-cluster check": (["install", "tavira"], {"MYSQL_CLUSTER_ENABLED": "1"}, r"^exec -i db-mysql-0 ", NOT_READY,
                            ["harbor", "nfs-storageclass"]),
    "fenra pod wait": (["install"], {"MOD": "fenra"}, r"^wait --for=condition=Ready pod/fenra-0 ", NOT_READY, []),
}


def newest_record(pkg):
    path = sorted((pkg / "bin" / "logs" / "runs").glob("*.json"))[-1]
    return path, json.loads(path.read_text(encoding="utf-8"))


@pytest.mark.parametrize("case", list(WAITING_STEPS))
def test_an_interrupted_wait_fails_its_step_and_resume_repeats_it(run_installer, tmp_path, case):
    args, extra, match, snippet, before = WAITING_STEPS[case]
    step = case.split()[0]
    parent = "tavira" if args == ["install", "tavira"] else ""
    env = {**RECORD_ENV, **extra}
    pids_file, token = tmp_path / "pids", str(secrets.randbelow(10**9))
    wait_rule = {"tool": "kubectl", "match": match,
                 "run": snippet.format(pids=pids_file) if snippet else slow_snippet(pids_file, token)}
    run_installer.link_tools()
    proc, finish = start_installer(run_installer, args, env=env, rules=[wait_rule, NODES])
    wait_for_pids(pids_file, 1, proc)
    os.kill(proc.pid, signal.SIGTERM)
    run = finish(timeout=60)

    assert run.returncode == 128 + signal.SIGTERM, run.stdout + run.stderr
    assert "[E] interrupted by SIGTERM\n" in run.stderr
    assert "not ready after" not in run.stdout + run.stderr
    assert not [c for c in run.calls if "addcluster" in " ".join(c["args"])], "nothing runs after the wait"
    path, rec = newest_record(run.pkg)
    outcomes = {s["name"]: (s["outcome"], s.get("message", "")) for s in rec["steps"]}
    assert outcomes[step] == ("failed", "interrupted by signal 15"), outcomes
    if parent:
        assert outcomes[parent] == ("failed", "interrupted by signal 15"), outcomes
    assert [name for name, (outcome, _) in outcomes.items() if outcome == "installed"] == before

    run_installer.link_tools()
    again = run_installer([*args, "--resume"], env=env, rules=[NODES])
    assert again.returncode == 0, again.stdout + again.stderr
    for name in before:
        assert f"[I] {name} was installed by the run of {path.stem}, skipping\n" in again.stdout
    assert f"[I] {step} was installed by the run of" not in again.stdout
    assert [c for c in again.calls if c["tool"] == "kubectl" and re.search(match, " ".join(c["args"]))]
    _, rec2 = newest_record(again.pkg)
    assert {s["name"]: s["outcome"] for s in rec2["steps"]}[step] == "installed"


# ---------------------------------------------------------------------------
# A run killed outright: its children keep the lock until the last of them ends.


def test_children_of_a_killed_run_keep_the_lock(package_dir, fakes_bin, sandbox_ready, tmp_path):
    lockdir = tmp_path / "lock"
    lockdir.mkdir()
    pids_file, token = tmp_path / "pids", str(secrets.randbelow(10**9))
    rules = tmp_path / "rules.json"
    rules.write_text(json.dumps([{"tool": "kubectl", "match": r"^get nodes ",
                                  "run": slow_snippet(pids_file, token)}]))

    start = functools.partial(start_sharing_lock, package_dir, fakes_bin, tmp_path, lockdir, rules)

    first = start(0, ["install", "tavira"])
    try:
        wait_for_pids(pids_file, 3, first)
        os.kill(first.pid, signal.SIGKILL)  # the installer alone: its children run on
        first.communicate(timeout=30)
        assert with_token(token), "the killed run's children still run"

        second = start(1, ["install", "pemba"])
        _, err = communicate(second, 30)
        assert second.returncode == 1
        assert (f"[E] another orvex-installer is running (processes of run {first.pid}, which has ended, "
                "still hold the lock)\n") in err
        assert read_calls(tmp_path / "calls1.jsonl") == []
    finally:
        for pid in with_token(token) + [int(p) for p in pids_file.read_text().split()[:2]]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    # The last of them gone, the lock is free.
    end = time.monotonic() + 10
    while with_token(token) and time.monotonic() < end:
        time.sleep(0.05)
    third = start(2, ["install", "pemba"])
    _, err = communicate(third, 60)
    assert third.returncode == 0, err
    for scratch in (first.pid, second.pid, third.pid):
        subprocess.run(["rm", "-rf", f"/tmp/{scratch}"], check=False)


# ---------------------------------------------------------------------------
# A run that fails on its own leaves nothing running either.

STUBBORN = "bash -c 'trap \"\" TERM INT HUP; while :; do sleep 0.2; done' stubborn {token} & echo $! >> {pids}"


def failing_cluster_script(runner, pids, token):
    script = runner.pkg / "data" / "business-data" / "ansible" / "k8s-install.sh"
    script.write_text(f"#!/bin/bash\n{STUBBORN.format(token=token, pids=pids)}\nexit 1\n")
    script.chmod(0o755)
    relist(runner.pkg, ["data/business-data/ansible/k8s-install.sh"])
    return ["install", "k8s"], [], "[E] k8s exits with error exit status 1\n"


def failing_kubectl(runner, pids, token):
    """MySQL's apply, on the installer's terminal (a captured one would wait for the loop)."""
    rule = {"tool": "kubectl", "match": r"^apply -f \S*/db\.ya?ml_\d+\.tmp$",
            "run": STUBBORN.format(token=token, pids=pids) + "; exit 1"}
    runner.link_tools()
    return ["install", "mysql"], [rule], "[E] mysql exits with error "


@pytest.mark.parametrize("failing", [failing_cluster_script, failing_kubectl], ids=lambda f: f.__name__)
def test_a_failed_run_leaves_no_process(run_installer, tmp_path, failing):
    pids_file, token = tmp_path / "pids", str(secrets.randbelow(10**9))
    args, rules, error = failing(run_installer, pids_file, token)
    run = run_installer(args, env={**ENV, "BUSINESS_MASTERS": ONE_MASTER}, rules=rules, timeout=60)
    try:
        assert run.returncode == 1, run.stdout + run.stderr
        assert error in run.stderr
        assert "interrupted" not in run.stderr
        assert pids_file.read_text().split(), "the loop started"
        assert with_token(token) == [], "the loop that ignores TERM, INT and HUP was ended"
    finally:
        for pid in with_token(token):
            os.kill(pid, signal.SIGKILL)


# ---------------------------------------------------------------------------
# Once the run is interrupted nothing more happens: no command is echoed,
# rendered, written or started after its "interrupted by" line.


def transcript_time(pkg, pid, text):
    """The time (seconds since the epoch) of the transcript line that ends with
    `text`; None when the run kept no transcript (interrupted before it began)."""
    paths = list((pkg / "bin" / "logs" / "runs").glob(f"*-{pid}.log"))
    if not paths:
        return None
    [path] = paths
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.endswith(text):
            return datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()
    raise AssertionError(f"no line {text!r} in {path}")


def after_the_interruption(run, ended=None):
    """What the run did after its "interrupted by" line: echo lines, files of its
    scratch directory, calls of the fake tools. A run interrupted before its
    transcript began (in the gate's questions) is held to `ended`, when it was
    seen to end."""
    lines = run.stderr.splitlines()
    said = [l for l in lines[lines.index("[E] interrupted by SIGTERM") + 1:] if " bash -c " in l]
    at = transcript_time(run.pkg, run.pid, "[E] interrupted by SIGTERM")
    if at is None:
        assert ended is not None, "the run kept no transcript"
        at = ended
    else:
        at += 0.001  # transcript stamps are cut to the millisecond
    files = [p.name for p in run.scratch.rglob("*") if p.is_file() and p.stat().st_mtime > at]
    calls = [" ".join(c["args"]) for c in run.raw_calls if c["time"] > at]
    return said + files + calls


def work_that_never_ran(run):
    """Echo lines of commands that never started, secret files that no load
    used, rendered files that no command named: work done for steps that the
    interruption had already refused. One step may have been under way when the
    signal came: its command started but killed before the fake tool logged it,
    or its file rendered just before."""
    echoes = [l for l in run.stderr.splitlines() if re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d bash -c ", l)]
    # Not the line that links the package's kubectl: it names the program, runs none.
    kubectl_echoes = [l for l in echoes if re.search(r" bash -c (set -o pipefail; )?\S*kubectl ", l)]
    kubectl_calls = [c for c in run.raw_calls if c["tool"] == "kubectl"]
    loads = [c for c in kubectl_calls if c["args"][:2] == ["exec", "-i"]]
    found = []
    if len(kubectl_echoes) > len(kubectl_calls) + 1:
        found.append(f"{len(kubectl_echoes)} kubectl lines echoed, {len(kubectl_calls)} started")
    secrets_written = list(run.scratch.glob("*.secret"))
    if len(secrets_written) > len(loads) + 1:
        found.append(f"{len(secrets_written)} secret files for {len(loads)} loads")
    unnamed = [p.name for p in run.scratch.glob("*.tmp") if not any(p.name in l for l in echoes)]
    if len(unnamed) > 1:
        found += unnamed
    return found


@pytest.mark.parametrize("delay", [None, 0.4, 0.9, 1.5, 2.2], ids=lambda d: f"at-{d}s" if d else "in-a-sql-load")
def test_nothing_happens_after_the_interruption(run_installer, tmp_path, delay):
    """SIGTERM in the middle of install platform: while an SQL load waits, or at a
    moment of a run whose every kubectl call takes a while."""
    pids_file, token = tmp_path / "pids", str(secrets.randbelow(10**9))
    if delay is None:
        rules = [{"tool": "kubectl", "match": r"^exec -i db-mysql-0 ", "run": slow_snippet(pids_file, token)}]
    else:
        rules = [{"tool": "kubectl", "delay": 0.3}]
    run_installer.link_tools()
    calls = run_installer.workdir / f"run{run_installer.runs}" / "calls.jsonl"
    proc, finish = start_installer(run_installer, ["install", "platform"], env=RECORD_ENV, rules=rules)
    if delay is None:
        wait_for_pids(pids_file, 1, proc)
    else:
        # Counted from the run's first cluster call: the sandbox's start takes its own time.
        end = time.monotonic() + 30
        while not calls.exists() and time.monotonic() < end:
            assert proc.poll() is None, "the installer ended before its first call"
            time.sleep(0.02)
        time.sleep(delay)
    os.kill(proc.pid, signal.SIGTERM)
    run = finish(timeout=60)
    assert run.returncode == 128 + signal.SIGTERM, run.stdout + run.stderr
    assert after_the_interruption(run) == []
    assert work_that_never_ran(run) == [], run.stderr


# The longest a run of each command takes with every kubectl call slowed to 0.3 s,
# rounded down: the soak's signals fall anywhere in it.
MOMENT_RUNS = {"platform": (["install", "platform"], 3.0), "tavira": (["install", "tavira"], 12.0)}


def one_moment(runner, args, delay):
    """Sends SIGTERM `delay` seconds after the run's first cluster call; returns
    what went wrong: a status other than 143, or work done after the
    "interrupted by" line or for a step the interruption had refused. None: the
    run had ended before the signal."""
    runner.workdir.mkdir(parents=True, exist_ok=True)
    runner.link_tools()
    calls = runner.workdir / f"run{runner.runs}" / "calls.jsonl"
    rules = [{**NODES, "delay": 0.3}, {"tool": "kubectl", "delay": 0.3}]
    proc, finish = start_installer(runner, args, env=RECORD_ENV, rules=rules)
    try:
        end = time.monotonic() + 30
        while not calls.exists() and time.monotonic() < end and proc.poll() is None:
            time.sleep(0.02)
        time.sleep(delay)
        if proc.poll() is not None:
            return None
        os.kill(proc.pid, signal.SIGTERM)
        try:
            run = finish(timeout=60)
            ended = time.time()
        except AssertionError as e:  # never ended
            return [str(e)[:300]]
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    if run.returncode != 128 + signal.SIGTERM:
        return [f"status {run.returncode}: {run.stderr[-300:]}"]
    try:
        return after_the_interruption(run, ended) + work_that_never_ran(run)
    except (AssertionError, ValueError) as e:  # no "interrupted by" line where it belongs
        return [f"{type(e).__name__}: {e}: {run.stderr[-300:]}"]


@pytest.mark.skipif(not os.environ.get("ORVEX_SOAK_MOMENTS"), reason="the soak runs from scripts/soak-signals.sh")
def test_soak_nothing_happens_after_the_interruption(run_installer):
    """scripts/soak-signals.sh: SIGTERM at ORVEX_SOAK_MOMENTS random moments of
    install platform and as many of install tavira; the tries that went wrong go
    to ORVEX_SOAK_REPORT."""
    tries = int(os.environ["ORVEX_SOAK_MOMENTS"])
    moments = [(task, secrets.randbelow(int(length * 1000)) / 1000)
               for task, (_, length) in MOMENT_RUNS.items() for _ in range(tries)]

    def go(numbered):
        i, (task, delay) = numbered
        found = one_moment(TryRunner(run_installer, run_installer.workdir / f"moment{i}"), MOMENT_RUNS[task][0], delay)
        return {"task": task, "delay": delay, "found": found}

    with ThreadPoolExecutor(max_workers=int(os.environ.get("ORVEX_SOAK_WORKERS", "3"))) as pool:
        done = list(pool.map(go, enumerate(moments)))
    failed = [r for r in done if r["found"]]
    report = {"moments": len(moments), "ended_first": sum(1 for r in done if r["found"] is None), "failed": failed}
    Path(os.environ.get("ORVEX_SOAK_REPORT", "/dev/null")).write_text(json.dumps(report, indent=1))
    assert failed == [], json.dumps(failed, indent=1)


def blocked_in_pipe_write(pid):
    """Whether a thread of `pid` sleeps in the kernel's pipe write."""
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            if "pipe_write" in (task / "wchan").read_text():
                return True
        except OSError:
            continue
    return False


def test_sigterm_ends_the_run_while_standard_output_is_not_read(package_dir, fakes_bin, sandbox_ready, tmp_path):
    """A reader of standard output that has stopped: the run's writes to it block,
    and the way out must not wait on it."""
    pids = tmp_path / "pids"
    token = str(secrets.randbelow(10**9))
    rules = [{"tool": "kubectl", "match": r"^get nodes ", "stdout": NODES_OUT},
             {"tool": "kubectl", "match": r"^create ns ",
              "run": f"echo $$ >> {pids}; head -c 4000000 /dev/zero | tr '\\0' x; sleep 300.{token}"}]
    work = tmp_path / "stalled"
    (work / "home").mkdir(parents=True)
    rules_file = work / "rules.json"
    rules_file.write_text(json.dumps(rules), encoding="utf-8")
    env = {"PATH": SYSTEM_PATH, "HOME": str(work / "home"), "LANG": "C.UTF-8", "FAKE_LOG": str(work / "calls.jsonl"),
           "FAKE_RULES": str(rules_file), "HOST_CHECK_ENABLED": "0", **ENV}
    argv = sandbox_command([package_dir / "bin" / "orvex-installer", "install", "tavira"], upper=work / "overlay",
                           path_prepend=[fakes_bin])
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    os.close(write_end)
    try:
        wait_for_pids(pids, 1, proc)
        # The pipe is full: the installer is blocked writing to it.
        end = time.monotonic() + 60
        while not blocked_in_pipe_write(proc.pid):
            assert proc.poll() is None and time.monotonic() < end, "standard output never filled"
            time.sleep(0.05)
        assert struct.unpack("i", fcntl.ioctl(read_end, termios.FIONREAD, b"\0\0\0\0"))[0] > 0

        os.kill(proc.pid, signal.SIGTERM)
        _, err = communicate(proc, 30)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        os.close(read_end)
        subprocess.run(["rm", "-rf", f"/tmp/{proc.pid}"], check=False)
    assert proc.returncode == 143, err
    assert "[E] interrupted by SIGTERM\n" in err
    assert_all_gone([], token)
