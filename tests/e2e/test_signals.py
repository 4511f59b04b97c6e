"""SIGINT, SIGTERM and SIGHUP end the whole run: every process it started, the
cluster script's grandchildren included, is gone, the error line names the signal
and the status is 128 + its number. A signal ignored at start stays ignored, and a
closed standard output does not kill the program."""

import os
import secrets
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import SYSTEM_PATH, communicate, relist, sandbox_command, start_installer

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
