"""Every install run keeps a transcript beside its record: each line the run showed
and all that its children printed, with its time and source, no secret value in it,
owner-only, also when the run ends by a signal. Children see the streams they
always saw: a terminal through a pseudo-terminal, a pipe through a pipe."""

import json
import os
import re
import secrets
import signal
import stat

from conftest import start_installer
from test_k8s import cluster_script, env_of, ONE_MASTER
from test_signals import assert_all_gone, wait_for_pids
from test_support_bundle import ALL_SECRETS, HOST_LISTS, SECRETS

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[([^\]]+)\] (.*)$")
CHILD = re.compile(r"^child \d+ (stdout|stderr)$")
ENV = {"NO_COLOR": "1", "K8S_VIP": "192.0.2.10"}
REFUSED_APPLY = 'error: unknown field "replica"'


def transcript_of(pkg):
    """The newest run's transcript, as its record names it."""
    records = sorted((pkg / "bin" / "logs" / "runs").glob("*.json"))
    record = json.loads(records[-1].read_text())
    path = record["transcript"]
    assert path == str(records[-1].with_suffix(".log"))
    return records[-1].with_suffix(".log")


def entries(path):
    """(source, text) of every line; each line must carry a time and a source."""
    out = []
    for line in path.read_text().splitlines():
        m = LINE.match(line)
        assert m, line
        out.append((m.group(1), m.group(2)))
    return out


def stream(items, name):
    """The texts of `name` ("stdout" or "stderr"), the run's own and its children's,
    in the order written."""
    return [t for s, t in items if s == name or (CHILD.match(s) and s.endswith(" " + name))]


def test_a_failed_apply_keeps_all_the_run_showed_and_no_secret(run_installer):
    # kubectl's refusal also prints a secret in clear: the terminal shows what the
    # child printed, the transcript masks it.
    refused = {"tool": "kubectl", "match": r"^apply -f ", "exit": 1,
               "stderr": f"{REFUSED_APPLY} (near {SECRETS['DB_PASSWORD']})\n"}
    env = {**ENV, "PEMBA_ENABLED": "1", **SECRETS, **HOST_LISTS}
    run = run_installer(["install", "pemba"], env=env, rules=[refused])
    assert run.returncode == 1
    path = transcript_of(run.pkg)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    # The summary's last line, before how to resume.
    assert run.stdout.splitlines()[-2:] == [f"[I] transcript: {path}",
                                            f"[I] resume with: {run.pkg}/bin/orvex-installer install pemba --resume"]
    assert run.stderr.splitlines()[-1] == f"[E]   transcript: {path}"
    # Through pipes the child's words reach our stderr unchanged.
    assert f"{REFUSED_APPLY} (near {SECRETS['DB_PASSWORD']})\n" in run.stderr

    items = entries(path)
    assert items[0][0] == "run" and items[0][1].endswith("orvex-installer install pemba")
    assert any(CHILD.match(s) and s.endswith("stderr") and t == f"{REFUSED_APPLY} (near ******)" for s, t in items)
    assert ("stderr", "[E] pemba exits with error load YAML returns code 1") in items
    assert any(s == "stderr" and re.search(r"bash -c /usr/local/bin/kubectl +apply -f \S+pemba", t) for s, t in items)
    # Every line shown on either stream, in the order shown, from the run's start:
    # the gate's question whether the cluster answers comes before it.
    shown_out = [l for l in run.stdout.splitlines() if l]
    shown_err = [l.replace(SECRETS["DB_PASSWORD"], "******") for l in run.stderr.splitlines()
                 if l and not l.endswith("kubectl get --raw /readyz")]
    assert stream(items, "stdout") == shown_out
    assert stream(items, "stderr") == shown_err
    text = path.read_text()
    for value in ALL_SECRETS:
        assert value not in text


def test_the_transcript_survives_a_sigterm(run_installer, tmp_path):
    pids = tmp_path / "pids"
    token = str(secrets.randbelow(10**9))
    slow = {"tool": "kubectl", "match": r"^create ns ",
            "run": f'echo "creating, then hanging" >&2; sleep 300.{token} & echo "$$ $PPID $!" >> {pids}; wait'}
    nodes = {"tool": "kubectl", "match": r"^get nodes ",
             "stdout": "NAME STATUS ROLES AGE VERSION INTERNAL-IP\nm1 Ready master 1d v1.19.4 10.0.0.1\n"}
    proc, finish = start_installer(run_installer, ["install", "tavira"], env=ENV, rules=[nodes, slow])
    started = wait_for_pids(pids, 3, proc)
    os.kill(proc.pid, signal.SIGTERM)
    run = finish(timeout=60)
    assert run.returncode == 128 + signal.SIGTERM
    assert_all_gone(started, token)

    items = entries(transcript_of(run.pkg))
    assert any(CHILD.match(s) and t == "creating, then hanging" for s, t in items)
    assert ("stderr", "[E] interrupted by SIGTERM") in items
    assert items[-1][1].startswith("[I] resume with: ")


def test_a_prompting_cluster_script_still_prompts_on_the_terminal(run_installer, package_dir):
    cluster_script(package_dir, 'read -r -p "Go on? " answer\n'
                                'echo "answer: $answer"\n'
                                '[ -t 1 ] && echo "stdout is a terminal"\n'
                                '[ -t 2 ] && echo "stderr is a terminal" >&2\n'
                                'true\n')
    status, screen, _ = run_installer.on_terminal(["install", "k8s"], env=env_of(BUSINESS_MASTERS=ONE_MASTER),
                                                  question="Go on? ", answer="yes")
    assert status == 0, screen
    for said in ("answer: yes", "stdout is a terminal", "stderr is a terminal", "[I] k8s is installed"):
        assert said in screen
    items = entries(transcript_of(package_dir))
    # The prompt, left unfinished while the script waited, is a line of its own.
    for said in ("Go on? ", "answer: yes", "stdout is a terminal", "stderr is a terminal"):
        assert any(CHILD.match(s) and t == said for s, t in items), said


def test_a_full_disk_is_told_and_no_cut_transcript_is_named(run_installer):
    # bin/logs on a 64 KiB tmpfs of the sandbox's own: the child's output fills it,
    # so the transcript loses its tail and the record cannot be written.
    logs = run_installer.pkg / "bin" / "logs"
    logs.mkdir(exist_ok=True)
    small_disk = ["bash", "-c", 'mount -t tmpfs -o size=64k,mode=0700 orvex-full "$0" && exec "$@"', str(logs)]
    flood = {"tool": "kubectl", "match": r"^apply -f ", "run": "yes a-line-of-child-output | head -c 400000 >&2; exit 1"}
    env = {**ENV, "PEMBA_ENABLED": "1"}
    run = run_installer(["install", "pemba"], env=env, rules=[flood], prefix=small_disk)
    assert run.returncode == 1
    warnings = [l for l in run.stdout.splitlines() if l.startswith("[W] ")]
    assert any(l.startswith("[W] transcript incomplete, everything after a failed write is missing: ")
               and "No space left on device" in l for l in warnings), run.stdout
    assert any(l.startswith("[W] run record not written: ") for l in warnings), run.stdout
    assert not any(l.startswith("[I] transcript: ") for l in run.stdout.splitlines()), run.stdout
    # Told once, at the end: after the summary, nothing but the warnings follow.
    out = run.stdout.splitlines()
    first = next(i for i, l in enumerate(out) if l.startswith("[W] run record not written: "))
    assert all(l.startswith("[W] ") for l in out[first:]), out[first:]
    # The host's own directory under the mount was never written.
    assert not list(logs.rglob("*.log")) and not list(logs.rglob("*.json"))


def test_log_records_on_standard_output_are_kept_too(run_installer, package_dir):
    cluster_script(package_dir, "echo installing\n")
    run = run_installer(["install", "k8s"], env=env_of(BUSINESS_MASTERS=ONE_MASTER, LOG_LEVEL="info"))
    assert run.returncode == 0, run.stdout + run.stderr
    record = [l for l in run.stdout.splitlines() if "ansible-installer returns code 0" in l]
    assert len(record) == 1, run.stdout
    items = entries(transcript_of(run.pkg))
    assert ("stdout", record[0]) in items, items
    assert stream(items, "stdout") == run.stdout.splitlines()
