"""The test harness itself: scripts/sandbox, the recorder and the fixtures that
run the installer. A small shell stand-in plays the installer here, so these
tests need no build."""

import concurrent.futures
import json
import os
import shutil
import socket
import subprocess
import tempfile
import textwrap
import threading
import time
import uuid
from pathlib import Path

import pytest

from conftest import (EXEC_ON_HOST, POD_MYSQL, RECORDER, SANDBOX, InstallerRunner, communicate,
                      lay_out_package, read_calls, sandbox_command)


def sandboxed(cmd, tmp_path, timeout=60, env=None, **options):
    """Runs cmd in the sandbox; returns (returncode, stdout, stderr, pid)."""
    argv = sandbox_command(cmd, upper=tmp_path / "overlay", **options)
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
    out, err = communicate(proc, timeout)
    return proc.returncode, out, err, proc.pid


def sh(script):
    return ["/bin/bash", "-c", script]


# ---------------------------------------------------------------------------
# scripts/sandbox


def test_command_keeps_the_pid_and_shares_tmp(sandbox_ready, tmp_path):
    code, out, err, pid = sandboxed(
        sh('echo "$$"; mkdir -p "/tmp/$$" && echo inside > "/tmp/$$/marker"'), tmp_path)
    try:
        assert code == 0, err
        assert out.strip() == str(pid)
        assert (Path(f"/tmp/{pid}") / "marker").read_text() == "inside\n"
    finally:
        shutil.rmtree(f"/tmp/{pid}", ignore_errors=True)


def test_writes_to_host_directories_land_in_the_overlay(sandbox_ready, tmp_path):
    probe = f"orvex-sandbox-probe-{uuid.uuid4().hex}"
    targets = [f"/etc/{probe}", f"/usr/local/bin/{probe}", f"/data/{probe}/f",
               f"/opt/configs/{probe}"]
    # A host directory outside /tmp that the test owns: changes to files that
    # already exist must stay inside as well.
    own = Path(f"/var/tmp/{probe}")
    own.mkdir()
    try:
        (own / "keep").write_text("host\n")
        (own / "gone").write_text("host\n")
        script = "".join(f'mkdir -p "$(dirname {t})" && echo written > {t}\n' for t in targets)
        script += f"echo changed >> {own}/keep && rm {own}/gone && ln -sf /bin/true /usr/local/bin/{probe}-link\n"
        code, _, err, _ = sandboxed(sh(script), tmp_path)
        assert code == 0, err

        upper = tmp_path / "overlay" / "upper"
        for t in targets:
            assert not os.path.exists(t), f"{t} reached the host"
            assert (upper / t.lstrip("/")).read_text() == "written\n"
        assert not os.path.lexists(f"/usr/local/bin/{probe}-link")
        assert os.readlink(upper / f"usr/local/bin/{probe}-link") == "/bin/true"
        assert (own / "keep").read_text() == "host\n"
        assert (own / "gone").exists()
    finally:
        shutil.rmtree(own)


def test_hosts_entries_are_private(sandbox_ready, tmp_path):
    host_hosts = Path("/etc/hosts").read_text()
    code, out, err, _ = sandboxed(
        sh("getent hosts mysqlhost; getent hosts db.orvex.example"), tmp_path,
        hosts=["127.0.0.1 mysqlhost", "10.11.12.13 db.orvex.example db"])
    assert code == 0, err
    assert out.split() == ["127.0.0.1", "mysqlhost", "10.11.12.13", "db.orvex.example", "db"]
    assert Path("/etc/hosts").read_text() == host_hosts
    assert not (tmp_path / "overlay" / "upper" / "etc" / "hosts").exists()


def test_proc_sys_and_sys_are_read_only(sandbox_ready, tmp_path):
    # Writes back the value it read, so a broken sandbox would still change nothing.
    code, out, err, _ = sandboxed(
        sh("f=/proc/sys/kernel/printk_ratelimit; v=$(cat $f); echo $v > $f; echo write=$?;"
           "awk '$5 == \"/sys\" || $5 == \"/proc/sys\" {split($6, o, \",\"); print $5, o[1]}'"
           " /proc/self/mountinfo"),
        tmp_path)
    assert code == 0, err
    assert out.splitlines() == ["write=1", "/proc/sys ro", "/sys ro"] or \
        out.splitlines() == ["write=1", "/sys ro", "/proc/sys ro"]
    assert "Read-only file system" in err


def test_path_prepend_and_bind(sandbox_ready, tmp_path):
    first, second, shared = tmp_path / "first", tmp_path / "second", tmp_path / "shared"
    for d in (first, second, shared):
        d.mkdir()
    for d in (first, second):
        tool = d / "which-dir"
        tool.write_text(f"#!/bin/sh\necho {d.name}\n")
        tool.chmod(0o755)
    code, out, err, _ = sandboxed(
        sh("which-dir; echo from-inside > /opt/orvex-bound/f"), tmp_path,
        path_prepend=[first, second], binds=[f"{shared}:/opt/orvex-bound"])
    assert code == 0, err
    assert out.strip() == "first"
    # A bind is the host directory itself, not a copy.
    assert (shared / "f").read_text() == "from-inside\n"


def test_network_namespace_isolates_ports(sandbox_ready, make_netns, tmp_path):
    outside = socket.socket()
    outside.bind(("127.0.0.1", 0))
    outside.listen()
    outside.setblocking(False)
    port = outside.getsockname()[1]
    # Binds the port that the host already uses, and talks to itself on it.
    server = textwrap.dedent(f"""
        import socket
        s = socket.socket(); s.bind(("127.0.0.1", {port})); s.listen()
        c = socket.create_connection(("127.0.0.1", {port})); c.sendall(b"hi")
        print(s.accept()[0].recv(2).decode())
    """)
    try:
        code, out, err, _ = sandboxed(["/usr/bin/python3", "-c", server], tmp_path / "a",
                                      netns=make_netns().name)
        assert code == 0, err
        assert out.strip() == "hi"
        with pytest.raises(BlockingIOError):
            outside.accept()  # nothing from inside reached the host's port

        # Without a namespace the same bind clashes with the host.
        code, _, err, _ = sandboxed(["/usr/bin/python3", "-c", server], tmp_path / "b")
        assert code != 0
        assert "Address already in use" in err
    finally:
        outside.close()


@pytest.mark.parametrize("args, message", [
    (["--", ], "no command given"),
    (["--frobnicate", "--", "true"], "unknown option: --frobnicate"),
    (["--netns", "orvex-no-such-netns", "--", "true"], "no network namespace named"),
    (["--bind", "/nonexistent-orvex:/x", "--", "true"], "--bind source does not exist"),
    (["--hosts-entry", "lonely", "--", "true"], "--hosts-entry wants"),
    (["--upper", "{tmp}/a,b", "--", "true"], "--upper may not hold ','"),
])
def test_bad_usage_fails_clearly(sandbox_ready, tmp_path, args, message):
    args = [a.format(tmp=tmp_path) for a in args]
    res = subprocess.run([str(SANDBOX), "--upper", str(tmp_path), *args],
                         capture_output=True, text=True, timeout=30)
    assert res.returncode == 125
    assert message in res.stderr


def test_refuses_to_run_without_root(sandbox_ready):
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed")
    # A copy that an unprivileged user can read wherever the repository lies.
    d = Path(tempfile.mkdtemp(prefix="orvex-sandbox-copy-"))
    try:
        d.chmod(0o755)
        copy = d / "sandbox"
        shutil.copy(SANDBOX, copy)
        copy.chmod(0o755)
        res = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              str(copy), "--", "/bin/true"],
                             capture_output=True, text=True, timeout=30)
    finally:
        shutil.rmtree(d)
    assert res.returncode == 125
    assert "must run as root" in res.stderr


# ---------------------------------------------------------------------------
# The recorder


@pytest.fixture
def recorder(tmp_path):
    """Calls the recorder under a tool name with rules; returns (result, calls)."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for tool in ("kubectl", "helm", "docker"):
        (bindir / tool).symlink_to(RECORDER)
    log = tmp_path / "calls.jsonl"
    rules_file = tmp_path / "rules.json"

    def call(tool, *args, rules=(), stdin=subprocess.DEVNULL, input=None):
        # Replaced in one step: concurrent calls never read half a file.
        tmp = rules_file.with_suffix(f".{threading.get_ident()}")
        tmp.write_text(json.dumps(list(rules)))
        os.replace(tmp, rules_file)
        env = {"PATH": "/usr/bin:/bin", "FAKE_LOG": str(log), "FAKE_RULES": str(rules_file)}
        kwargs = {"input": input} if input is not None else {"stdin": stdin}
        res = subprocess.run([str(bindir / tool), *args], env=env, capture_output=True,
                             text=True, timeout=30, **kwargs)
        return res, read_calls(log)

    call.log = log
    return call


def test_recorder_logs_arguments_and_stdin(recorder, tmp_path):
    script = tmp_path / "in.sql"
    script.write_text("SELECT 1;\n")
    with open(script) as f:
        recorder("kubectl", "exec", "-i", "db-mysql-0", "--", "mysql", stdin=f)
    recorder("helm", "install", "harbor", "--namespace", "harbor system", input="piped")
    res, calls = recorder("docker", "ps")

    assert res.returncode == 0 and res.stdout == "" and res.stderr == ""
    assert [(c["tool"], c["args"]) for c in calls] == [
        ("kubectl", ["exec", "-i", "db-mysql-0", "--", "mysql"]),
        ("helm", ["install", "harbor", "--namespace", "harbor system"]),
        ("docker", ["ps"]),
    ]
    assert calls[0]["stdin"] == "SELECT 1;\n"
    assert calls[1]["stdin"] == "piped"
    assert "stdin" not in calls[2]  # /dev/null is neither a file nor a pipe
    assert calls[0]["time"] <= calls[1]["time"] <= calls[2]["time"]


@pytest.mark.parametrize("rule, tool, args, expect, applied", [
    ({"tool": "kubectl", "match": "get nodes", "stdout": "m1 10.0.0.1\n"},
     "kubectl", ["get", "nodes", "-owide"], (0, "m1 10.0.0.1\n", ""), True),
    ({"tool": "kubectl", "match": "apply -f .*db", "exit": 1, "stderr": "rejected\n"},
     "kubectl", ["apply", "-f", "/tmp/1/db.yml_1.tmp"], (1, "", "rejected\n"), True),
    ({"tool": "helm", "exit": 3}, "kubectl", ["apply"], (0, "", ""), False),
    ({"match": "^uninstall", "exit": 4}, "helm", ["install", "uninstall"], (0, "", ""), False),
    ({"match": "^uninstall", "exit": 4}, "helm", ["uninstall", "harbor"], (4, "", ""), True),
])
def test_recorder_follows_rules(recorder, rule, tool, args, expect, applied):
    res, calls = recorder(tool, *args, rules=[rule])
    assert (res.returncode, res.stdout, res.stderr) == expect
    assert calls[-1]["rule"] == (0 if applied else None)


def test_recorder_takes_the_first_matching_rule(recorder):
    rules = [{"tool": "kubectl", "match": "apply", "stdout": "first"},
             {"tool": "kubectl", "stdout": "second"}]
    assert recorder("kubectl", "apply", rules=rules)[0].stdout == "first"
    assert recorder("kubectl", "get", rules=rules)[0].stdout == "second"


def test_recorder_delay(recorder):
    start = time.monotonic()
    res, _ = recorder("docker", "run", rules=[{"tool": "docker", "delay": 0.6, "exit": 2}])
    assert res.returncode == 2
    assert time.monotonic() - start >= 0.6


def test_recorder_nth_call(recorder):
    rules = [{"tool": "kubectl", "match": "apply", "nth": 2, "exit": 1},
             {"tool": "kubectl", "match": "apply", "nth": [3, 5], "exit": 7}]
    codes = [recorder("kubectl", "apply", "-f", str(i), rules=rules)[0].returncode
             for i in range(1, 7)]
    # Calls that do not match do not count.
    recorder("kubectl", "get", "pods", rules=rules)
    codes.append(recorder("kubectl", "apply", rules=rules)[0].returncode)
    assert codes == [0, 1, 7, 0, 7, 0, 0]


def test_recorder_run_snippet_gets_args_and_stdin(recorder):
    res, _ = recorder("kubectl", "exec", "-i", "db-mysql-0", "-norvex-system", "--",
                      "tr", "a-z", "A-Z", rules=[EXEC_ON_HOST], input="select 1;\n")
    assert res.returncode == 0
    assert res.stdout == "SELECT 1;\n"

    res, _ = recorder("kubectl", "--kubeconfig=/k", "exec", "fenra-0", "--", "sh", "-c",
                      "echo out; exit 3", rules=[EXEC_ON_HOST])
    assert (res.returncode, res.stdout) == (3, "out\n")

    # An explicit exit code wins over the snippet's.
    res, _ = recorder("docker", "run", "etcd", rules=[{"run": 'echo "$0 $*"', "exit": 5}])
    assert (res.returncode, res.stdout) == (5, "docker run etcd\n")


def test_recorder_serialises_concurrent_calls(recorder):
    rules = [{"tool": "kubectl", "match": "apply", "nth": 7, "exit": 9}]
    with concurrent.futures.ThreadPoolExecutor(max_workers=10) as pool:
        results = list(pool.map(lambda i: recorder("kubectl", "apply", "-f", f"f{i}",
                                                   rules=rules)[0].returncode, range(20)))
    calls = read_calls(recorder.log)
    assert len(calls) == 20
    assert sorted(c["args"][2] for c in calls) == sorted(f"f{i}" for i in range(20))
    assert sorted(results) == [0] * 19 + [9]


# ---------------------------------------------------------------------------
# The installer runner, with a shell stand-in for the installer

STAND_IN = r"""#!/bin/bash
# Does what the installer does at the edges: scratch dir, tool links, a
# recorded kubectl call with a file on stdin, a dry-run line, env report.
scratch=/tmp/$$
mkdir -p -m 700 "$scratch"
bin=$(cd "$(dirname "$0")/../data/bin" && pwd)
ln -sf "$bin/kubectl" /usr/local/bin/kubectl
echo 'SELECT 1;' > "$scratch/q.sql"
/usr/local/bin/kubectl exec -i db-mysql-0 -norvex-system -- cat < "$scratch/q.sql"
echo "/usr/local/bin/kubectl  apply -f $scratch/x.yml" >> "$scratch/dry-run.sh"
firewall-cmd --reload
env | sort > "$scratch/env"
echo "args: $*"
exit "${STAND_IN_EXIT:-0}"
"""


@pytest.fixture
def stand_in_runner(tmp_path, fakes_bin, sandbox_ready):
    binary = tmp_path / "stand-in"
    binary.write_text(STAND_IN)
    binary.chmod(0o755)
    runner = InstallerRunner(lay_out_package(tmp_path / "pkg", binary), fakes_bin, tmp_path)
    yield runner
    runner.cleanup()


def test_installer_runner_reports_what_the_program_did(stand_in_runner):
    run = stand_in_runner(["install", "tavira", "--dry-run"], env={"STAND_IN_EXIT": "3"},
                          rules=[EXEC_ON_HOST])
    assert run.returncode == 3, run.stderr
    assert run.stdout.splitlines() == ["SELECT 1;", "args: install tavira --dry-run"]
    assert run.scratch == Path(f"/tmp/{run.pid}") and run.scratch.is_dir()
    assert run.dry_run_lines() == [f"/usr/local/bin/kubectl  apply -f {run.scratch}/x.yml"]
    assert run.command_lines("kubectl") == ["exec -i db-mysql-0 -norvex-system -- cat"]
    assert run.calls_of("kubectl")[0]["stdin"] == "SELECT 1;\n"
    assert run.command_lines("firewall-cmd") == ["--reload"]
    # The tool link went to the overlay, pointing at the package's recorder.
    link = run.upper / "usr/local/bin/kubectl"
    assert os.readlink(link) == str(run.pkg / "data/bin/kubectl")
    assert not os.path.samefile("/usr/local/bin", run.upper / "usr/local/bin")

    env = dict(line.split("=", 1) for line in (run.scratch / "env").read_text().splitlines()
               if "=" in line)
    assert env["PATH"].split(":")[0] == str(stand_in_runner.fakes_bin)
    assert env["HOME"].startswith(str(stand_in_runner.workdir))
    assert env["STAND_IN_EXIT"] == "3"
    assert "NO_COLOR" not in env
    assert "PYTEST_CURRENT_TEST" not in env  # nothing of the test's own environment


def test_installer_runner_removes_scratch_dirs(tmp_path, fakes_bin, sandbox_ready):
    binary = tmp_path / "stand-in"
    binary.write_text(STAND_IN)
    binary.chmod(0o755)
    runner = InstallerRunner(lay_out_package(tmp_path / "pkg", binary), fakes_bin, tmp_path)
    scratches = [runner([]).scratch for _ in range(2)]
    assert all(s.is_dir() for s in scratches) and scratches[0] != scratches[1]
    runner.cleanup()
    assert not any(s.exists() for s in scratches)


# ---------------------------------------------------------------------------
# MariaDB behind mysqlhost, as LoadSQL reaches it


def test_sql_reaches_mariadb_through_the_fake_kubectl_exec(mariadb, fakes_bin, tmp_path):
    password = "pa$$ 'wörd\""
    mariadb.set_root_password(password)
    sql = tmp_path / "probe.sql"
    sql.write_text("CREATE DATABASE IF NOT EXISTS orvex_probe;"
                   "CREATE TABLE IF NOT EXISTS orvex_probe.t (v VARCHAR(64) PRIMARY KEY);"
                   "REPLACE INTO orvex_probe.t VALUES ('arrived');\n")
    script = tmp_path / "load.sh"
    script.write_text('{ printf "%s\\n" "$DB_PASSWORD" && cat; } < "$1" | /usr/local/bin/kubectl exec -i db-mysql-0 '
                      f"-norvex-system -- sh -c '{POD_MYSQL}-hmysqlhost -uroot'\n")
    # The link that the installer makes, then the applier's command line.
    cmd = sh(f'ln -sf {fakes_bin}/kubectl /usr/local/bin/kubectl && bash {script} {sql}')
    code, _, err, _ = sandboxed(
        cmd, tmp_path, netns=mariadb.netns, hosts=["127.0.0.1 mysqlhost"],
        path_prepend=[fakes_bin],
        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DB_PASSWORD": password,
             "HOME": str(tmp_path), "FAKE_RULES": _write_rules(tmp_path, [EXEC_ON_HOST])})
    assert code == 0, err
    assert mariadb.query("SELECT v FROM orvex_probe.t") == [("arrived",)]

    # A wrong password is refused, and the client's status comes back.
    code, _, err, _ = sandboxed(
        cmd, tmp_path, netns=mariadb.netns, hosts=["127.0.0.1 mysqlhost"],
        path_prepend=[fakes_bin],
        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DB_PASSWORD": "wrong",
             "HOME": str(tmp_path), "FAKE_RULES": _write_rules(tmp_path, [EXEC_ON_HOST])})
    assert code == 1
    assert "Access denied" in err


def _write_rules(tmp_path, rules):
    path = tmp_path / "rules.json"
    path.write_text(json.dumps(rules))
    return str(path)
