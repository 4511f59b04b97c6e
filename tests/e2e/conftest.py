"""Fixtures of the end-to-end tests: the sandbox, the fake tools, a test copy of
the installation package, the installer runner and a MariaDB server.

Everything that could change the host runs inside scripts/sandbox; the fake
kubectl, helm, docker, firewall-cmd and sysctl only record their calls.
"""

import dataclasses
import hashlib
import itertools
import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SANDBOX = REPO / "scripts" / "sandbox"
PACKAGE = REPO / "package"
RECORDER = Path(__file__).resolve().parent / "fakes" / "recorder"

FAKE_TOOLS = ("kubectl", "helm", "docker", "firewall-cmd", "sysctl")
PACKAGE_TOOLS = ("kubectl", "docker", "helm")
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The hosts of most tests' host lists do not exist: the k8s gate leaves them
# alone unless a test switches the host preflight on (test_hosts.py).
HOST_CHECK_OFF = {"HOST_CHECK_ENABLED": "0"}

# Makes `kubectl [flags] exec ... -- CMD ARGS` run CMD ARGS in the sandbox with
# the call's stdin, e.g. the mysql client of LoadSQL against a real MariaDB.
EXEC_ON_HOST = {
    "tool": "kubectl",
    "match": r"(^| )exec .* -- ",
    "run": 'while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done; shift; exec "$@"',
}

# A rendered template in the scratch directory, /tmp/<pid>/<name>_<n>.tmp, or a
# secret's file there, /tmp/<pid>/<KEY>_<n>.secret.
RENDERED_PATH = re.compile(r"/tmp/\d+/([\w.-]+?)_\d+\.(?:tmp|secret)")

# How a shell in a pod takes a secret from the first line of its input: the mysql
# client gets it in MYSQL_PWD, addcluster as its last argument.
POD_MYSQL = "IFS= read -r MYSQL_PWD && export MYSQL_PWD && exec mysql "
POD_ADDCLUSTER = "IFS= read -r password && exec bin/addcluster "


def in_pod(call):
    """A kubectl exec call as the pod finally runs it: a secret read from the input's
    first line by a shell (POD_MYSQL, POD_ADDCLUSTER) is put back where the familiar
    command line has it, "-p<secret>" or "--password <secret>", and the input keeps
    the rest. Any other call is returned as it is."""
    args = call["args"]
    if call["tool"] != "kubectl" or "--" not in args:
        return call
    at = args.index("--")
    if args[at + 1:at + 3] != ["sh", "-c"] or len(args) != at + 4:
        return call
    script, stdin = args[at + 3], call.get("stdin") or ""
    secret, _, rest = stdin.partition("\n")
    if script.startswith(POD_MYSQL):
        command = ["mysql", *shlex.split(script[len(POD_MYSQL):]), "-p" + secret]
    elif script.startswith(POD_ADDCLUSTER) and script.endswith(' --password "$password"'):
        command = ["bin/addcluster", *shlex.split(script[len(POD_ADDCLUSTER):-len(' "$password"')]), secret]
    else:
        return call
    return {**call, "args": args[:at + 1] + command, "stdin": rest or None}

# What `install pemba --dry-run` writes into the dry-run script.
PEMBA_DRY_RUN = [
    "{ cat <DB_PASSWORD> && cat; } <<pemba.sql> | /usr/local/bin/kubectl exec -i db-mysql-0 -norvex-system -- "
    f"sh -c '{POD_MYSQL}-hmysqlhost -uroot'",
    "/usr/local/bin/kubectl  apply -f <pemba.yml>",
    "/usr/local/bin/kubectl  apply -f <pemba-web.yml>",
]


def read_calls(log):
    """The recorder's JSON lines, in call order."""
    if not Path(log).exists():
        return []
    with open(log, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


# ---------------------------------------------------------------------------
# Session guard and shared pieces


@pytest.fixture(scope="session")
def sandbox_ready(tmp_path_factory):
    """Skips when this machine cannot run the sandbox (not root, no overlayfs)."""
    if os.geteuid() != 0:
        pytest.skip("the sandbox needs root (mount namespace, overlayfs)")
    for tool in ("unshare", "nsenter", "chroot", "mount"):
        if shutil.which(tool) is None:
            pytest.skip(f"the sandbox needs {tool}, which is not installed")
    probe = tmp_path_factory.mktemp("sandbox-probe")
    res = subprocess.run([str(SANDBOX), "--upper", str(probe), "--", "/bin/true"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if res.returncode != 0:
        pytest.skip(f"the sandbox does not work on this machine: {res.stderr.strip()}")
    return True


@pytest.fixture(scope="session")
def fakes_bin(tmp_path_factory):
    """A directory with the recorder under every fake tool name.

    The recorder is copied under /tmp, which the sandbox shares, so the fakes
    work wherever the repository lies.
    """
    d = tmp_path_factory.mktemp("fakes-bin")
    recorder = d / "recorder"
    shutil.copy2(RECORDER, recorder)
    recorder.chmod(0o755)
    for tool in FAKE_TOOLS:
        (d / tool).symlink_to("recorder")
    return d


@pytest.fixture(scope="session")
def orvex_binary():
    path = os.environ.get("ORVEX_BINARY")
    if not path:
        pytest.skip("ORVEX_BINARY is not set; build orvex-installer and point ORVEX_BINARY at it")
    if not os.access(path, os.X_OK):
        pytest.skip(f"ORVEX_BINARY={path} is not an executable file")
    return Path(path).resolve()


def lay_out_package(dest, binary):
    """Copies package/ to `dest` with `binary` as bin/orvex-installer and the
    recorder as the package's own kubectl, docker and helm."""
    shutil.copytree(PACKAGE, dest, symlinks=False)
    (dest / "bin").mkdir(exist_ok=True)
    shutil.copy2(binary, dest / "bin" / "orvex-installer")
    (dest / "bin" / "orvex-installer").chmod(0o755)
    for tool in PACKAGE_TOOLS:
        target = dest / "data" / "bin" / tool
        shutil.copy2(RECORDER, target)
        target.chmod(0o755)
    relist(dest, [f"data/bin/{tool}" for tool in PACKAGE_TOOLS])
    return dest


def without_hints(text):
    """The lines of `text` but the indented hint lines under an error or warning."""
    return [l for l in text.splitlines() if not l.startswith(("[E]   ", "[W]   "))]


def is_release_question(call):
    return call["tool"] == "helm" and call["args"][:2] == ["status", "harbor"]


def is_gate_question(call):
    """A read-only question of the install's gate, asked before anything changes."""
    return is_release_question(call) or (call["tool"] == "kubectl" and call["args"] == ["get", "--raw", "/readyz"])


def relist(pkg, names):
    """Rewrites the SHA256SUMS entries of `names` (paths inside the package) with
    their files' digests now, as a vendor would after changing them."""
    sums = pkg / "SHA256SUMS"
    if not sums.exists():
        return
    digests = {n: hashlib.sha256((pkg / n).read_bytes()).hexdigest() for n in names}
    lines = []
    for line in sums.read_text(encoding="utf-8").splitlines():
        name = line[66:]
        lines.append(f"{digests[name]}  {name}" if name in digests else line)
    sums.write_text("".join(l + "\n" for l in lines), encoding="utf-8")


@pytest.fixture
def package_dir(tmp_path, orvex_binary):
    return lay_out_package(tmp_path / "pkg", orvex_binary)


# ---------------------------------------------------------------------------
# Network namespaces


class NetNS:
    """A named network namespace with its loopback up."""

    def __init__(self, name):
        self.name = name
        subprocess.run(["ip", "netns", "add", name], check=True, capture_output=True)
        try:
            subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True,
                           capture_output=True)
        except subprocess.CalledProcessError:
            self.delete()
            raise

    def prefix(self):
        """Command prefix that runs a program inside the namespace."""
        return ["nsenter", f"--net=/run/netns/{self.name}", "--"]

    def delete(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


_netns_counter = itertools.count()


@pytest.fixture
def make_netns(sandbox_ready):
    """Factory of network namespaces, deleted at teardown."""
    made = []

    def make():
        ns = NetNS(f"orvex-t{os.getpid()}-{next(_netns_counter)}")
        made.append(ns)
        return ns

    yield make
    for ns in made:
        ns.delete()


# ---------------------------------------------------------------------------
# Sandbox runs


def sandbox_command(cmd, *, upper, netns=None, hosts=(), binds=(), path_prepend=()):
    argv = [str(SANDBOX), "--upper", str(upper)]
    if netns:
        argv += ["--netns", netns]
    for h in hosts:
        argv += ["--hosts-entry", h]
    for b in binds:
        argv += ["--bind", b]
    for p in path_prepend:
        argv += ["--path-prepend", str(p)]
    return argv + ["--", *map(str, cmd)]


def communicate(proc, timeout):
    """Waits for a sandboxed process; on time-out kills its whole process group."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"timed out after {timeout}s\nstdout:\n{out}\nstderr:\n{err}")
    return out, err


@dataclasses.dataclass
class InstallerRun:
    returncode: int
    stdout: str
    stderr: str
    raw_calls: list  # as the fakes got them; `calls` shows them as the pod runs them
    scratch: Path
    upper: Path
    pkg: Path
    pid: int
    # The last line that a run prints when its /tmp/<pid> was left by an earlier
    # process. Process ids come round, and the suite keeps its runs' scratch
    # directories while a test reads them: any run may meet one. Kept apart, so that
    # the run's own lines read the same whatever pid it got.
    stale_warning: str = ""

    def __post_init__(self):
        head, sep, last = self.stdout.rstrip("\n").rpartition("\n")
        if last.startswith(f"[W] scratch directory /tmp/{self.pid} was left by an earlier process: "):
            self.stale_warning = last
            self.stdout = head + sep

    @property
    def all_calls(self):
        return [in_pod(c) for c in self.raw_calls]

    @property
    def calls(self):
        """The calls of the run's tasks: the gate's read-only questions (whether the
        cluster answers, whether the registry's release is installed) left out."""
        return [c for c in self.all_calls if not is_gate_question(c)]

    def parts_stdout(self):
        """Standard output without the run's summary block, which the exit prints last."""
        at = self.stdout.find("Run summary:\n")
        return self.stdout if at < 0 else self.stdout[:self.stdout.rfind("\n", 0, at) + 1]

    def dry_run_lines(self):
        """The dry-run script's commands, without its opening comment lines."""
        script = self.scratch / "dry-run.sh"
        if not script.exists():
            return []
        return [l for l in script.read_text(encoding="utf-8").splitlines() if not l.startswith("#")]

    def dry_run_steps(self):
        """The dry-run script's lines with each rendered file's path shown as
        <template name>."""
        return [RENDERED_PATH.sub(r"<\1>", line) for line in self.dry_run_lines()]

    def calls_of(self, tool):
        return [c for c in self.calls if c["tool"] == tool]

    def command_lines(self, tool):
        """The blank-joined arguments of every call of `tool`, in order."""
        return [" ".join(c["args"]) for c in self.calls_of(tool)]

    def steps(self):
        """Every recorded call in order as "tool args", with each rendered file's
        path shown as <template name>."""
        return [f"{c['tool']} " + RENDERED_PATH.sub(r"<\1>", " ".join(c["args"])) for c in self.calls]

    def rendered(self, name):
        """The text of template `name` as rendered during the run (exactly one copy)."""
        found = sorted(self.scratch.glob(f"{name}_*.tmp"))
        assert len(found) == 1, found
        return found[0].read_text()


class InstallerRunner:
    """Runs <pkg>/bin/orvex-installer ARGS in the sandbox with a clean environment.

    rules: recorder rules (see tests/e2e/fakes/recorder); netns: the name of a
    network namespace; hosts: extra /etc/hosts lines such as "127.0.0.1 mysqlhost".
    """

    def __init__(self, pkg, fakes_bin, workdir):
        self.pkg = pkg
        self.fakes_bin = fakes_bin
        self.workdir = workdir
        self.scratches = []
        self.runs = 0

    def next_upper(self):
        """The overlay upper directory of the next run, so that a test can lay out
        host files before the program starts."""
        return self.workdir / f"run{self.runs}" / "overlay" / "upper"

    def link_tools(self):
        """Makes /usr/local/bin/{kubectl,docker,helm} of the next run the package's
        tools, as the tavira task leaves them; returns the next run's upper directory."""
        upper = self.next_upper()
        bindir = upper / "usr" / "local" / "bin"
        bindir.mkdir(parents=True, exist_ok=True)
        for tool in ("kubectl", "docker", "helm"):
            (bindir / tool).symlink_to(self.pkg / "data" / "bin" / tool)
        return upper

    def _prepare(self, env, rules):
        """A new run's work directory, environment and call log."""
        work = self.workdir / f"run{self.runs}"
        self.runs += 1
        home = work / "home"
        home.mkdir(parents=True)
        log = work / "calls.jsonl"
        rules_file = work / "rules.json"
        rules_file.write_text(json.dumps(list(rules)), encoding="utf-8")
        full_env = {
            "PATH": SYSTEM_PATH,
            "HOME": str(home),
            "LANG": "C.UTF-8",
            "FAKE_LOG": str(log),
            "FAKE_RULES": str(rules_file),
            **HOST_CHECK_OFF,
        }
        full_env.update(env or {})
        return work, full_env, log

    def _argv(self, work, program, args, netns=None, hosts=(), binds=(), prefix=()):
        return sandbox_command([*prefix, *(program or [self.pkg / "bin" / "orvex-installer"]), *args],
                               upper=work / "overlay", netns=netns, hosts=hosts, binds=binds,
                               path_prepend=[self.fakes_bin])

    def __call__(self, args, env=None, rules=(), netns=None, hosts=(), binds=(), timeout=120, program=None,
                 prefix=()):
        """program: another command line to run in the sandbox instead of the
        installer (`args` follow it), such as bash replaying a dry run's script;
        prefix: a command inside the sandbox that execs the program."""
        work, full_env, log = self._prepare(env, rules)
        argv = self._argv(work, program, args, netns, hosts, binds, prefix)
        proc = subprocess.Popen(argv, env=full_env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)
        scratch = Path(f"/tmp/{proc.pid}")
        self.scratches.append(scratch)
        out, err = communicate(proc, timeout)
        return InstallerRun(returncode=proc.returncode, stdout=out, stderr=err,
                            raw_calls=read_calls(log), scratch=scratch,
                            upper=work / "overlay" / "upper", pkg=self.pkg, pid=proc.pid)

    def start_on_terminal(self, args, terminal, env=None, rules=()):
        """Starts the installer with the descriptor `terminal` (a pseudo-terminal's
        follower) as its three standard streams; returns the process and a
        function that reads the recorded calls."""
        work, full_env, log = self._prepare(env, rules)
        proc = subprocess.Popen(self._argv(work, None, args), env=full_env, stdin=terminal, stdout=terminal,
                                stderr=terminal, start_new_session=True)
        self.scratches.append(Path(f"/tmp/{proc.pid}"))
        return proc, lambda: read_calls(log)

    def in_tmux(self, args, columns, env=None, rules=(), timeout=60):
        """Runs the installer in a tmux window `columns` wide, as an operator's
        terminal shows it; returns the exit status and every line the window
        holds at the end, its scrollback included."""
        work, full_env, log = self._prepare(env, rules)
        argv = self._argv(work, None, args)
        socket = f"orvex-{os.getpid()}-{self.runs}"
        done = work / "status"
        command = f"{shlex.join(str(a) for a in argv)}; echo $? > {shlex.quote(str(done))}; sleep 600"
        tmux = ["tmux", "-L", socket, "-f", "/dev/null"]
        subprocess.run([*tmux, "new-session", "-d", "-x", str(columns), "-y", "20", command], env=full_env,
                       check=True)
        try:
            deadline = time.monotonic() + timeout
            while not done.exists() or not done.read_text().strip():
                assert time.monotonic() < deadline, "the run did not end in time"
                time.sleep(0.2)
            screen = subprocess.run([*tmux, "capture-pane", "-p", "-S", "-"], capture_output=True, text=True,
                                    check=True).stdout
            return int(done.read_text()), screen
        finally:
            subprocess.run([*tmux, "kill-server"], capture_output=True)

    def on_terminal(self, args, env=None, rules=(), question=None, answer=None, timeout=60):
        """Runs the installer with a pseudo-terminal as its three standard streams,
        types `answer` once `question` is on the screen, and returns the status, the
        screen (with "\r\n" read as "\n") and the recorded calls."""
        leader, follower = pty.openpty()
        proc, calls = self.start_on_terminal(args, follower, env=env, rules=rules)
        os.close(follower)
        screen = b""
        answered = question is None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # the terminal's last holder has gone
                    break
                if not chunk:
                    break
                screen += chunk
                if not answered and question.encode() in screen:
                    os.write(leader, answer.encode() + b"\n")
                    answered = True
            elif proc.poll() is not None:
                break
        proc.wait(timeout=30)
        os.close(leader)
        return proc.returncode, screen.decode(errors="replace").replace("\r\n", "\n"), calls()

    def cleanup(self):
        for scratch in self.scratches:
            shutil.rmtree(scratch, ignore_errors=True)
            for stale in scratch.parent.glob(scratch.name + ".stale-*"):
                shutil.rmtree(stale, ignore_errors=True)


@pytest.fixture
def run_installer(package_dir, fakes_bin, sandbox_ready, tmp_path):
    runner = InstallerRunner(package_dir, fakes_bin, tmp_path)
    yield runner
    runner.cleanup()


# ---------------------------------------------------------------------------
# MariaDB


def sql_quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class MariaDB:
    """Debian's MariaDB on 127.0.0.1:3306 inside its own network namespace.

    The helpers talk to it as root over its unix socket; the installer reaches
    it over TCP as root@127.0.0.1 once set_root_password has run.
    """

    def __init__(self, base, netns):
        self.base = base
        self.netns = netns.name
        self.socket = base / "mysqld.sock"
        datadir = base / "data"
        # Temporary tables of its own: bootstraps of parallel workers in the shared
        # /tmp removed each other's.
        tmpdir = base / "tmp"
        tmpdir.mkdir()
        subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={datadir}", f"--tmpdir={tmpdir}",
                        "--user=root", "--auth-root-authentication-method=socket",
                        "--skip-test-db"], check=True, capture_output=True, timeout=120)
        self.log = base / "mariadbd.log"
        self.proc = subprocess.Popen(
            [*netns.prefix(), shutil.which("mariadbd"), "--no-defaults", f"--datadir={datadir}", f"--tmpdir={tmpdir}",
             f"--socket={self.socket}", f"--pid-file={base / 'mariadbd.pid'}",
             "--user=root", "--bind-address=127.0.0.1", "--port=3306",
             "--skip-name-resolve", "--innodb-buffer-pool-size=32M",
             f"--log-error={self.log}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self._wait_ready()
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"mariadbd exited:\n{self.log.read_text(errors='replace')}")
            if self.socket.exists() and self.client("-e", "SELECT 1").returncode == 0:
                return
            time.sleep(0.2)
        raise RuntimeError("mariadbd did not accept connections within 60 s")

    def client(self, *args, input=None):
        return subprocess.run(["mariadb", "--no-defaults", f"--socket={self.socket}",
                               "-uroot", *args], input=input, capture_output=True,
                              text=True, timeout=60)

    def query(self, sql, database=None):
        """Rows of the last result set, each a tuple of texts (NULL as None)."""
        args = ["-N", "-B", "-r", "-e", sql] + ([database] if database else [])  # -r: values unescaped
        res = self.client(*args)
        if res.returncode != 0:
            raise AssertionError(f"query failed: {sql}\n{res.stderr}")
        return [tuple(None if v == "NULL" else v for v in line.split("\t"))
                for line in res.stdout.splitlines()]

    def load(self, path):
        """Feeds an SQL script to the client as the installer does; returns the result."""
        return self.client(input=Path(path).read_text(encoding="utf-8"))

    def set_root_password(self, password):
        """Lets root log in over TCP from 127.0.0.1 with `password`."""
        pw = sql_quote(password)
        self.query(f"CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY {pw};"
                   f"ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY {pw};"
                   "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="session")
def mariadb(sandbox_ready, tmp_path_factory):
    for tool in ("mariadbd", "mariadb-install-db", "mariadb", "ip"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    ns = NetNS(f"orvex-db-{os.getpid()}")
    server = None
    try:
        server = MariaDB(tmp_path_factory.mktemp("mariadb"), ns)
        yield server
    finally:
        if server is not None:
            server.stop()
        ns.delete()


# ---------------------------------------------------------------------------
# Runs interrupted by the test (test_signals.py)


def start_installer(runner, args, env=None, rules=(), ignore=()):
    """Starts a run like `runner(args, ...)` but returns at once with the process
    and a `finish(timeout)` that waits and gives the InstallerRun. `ignore`: signals
    that the installer starts with ignored, as under nohup."""
    work = runner.workdir / f"run{runner.runs}"
    runner.runs += 1
    (work / "home").mkdir(parents=True)
    log = work / "calls.jsonl"
    rules_file = work / "rules.json"
    rules_file.write_text(json.dumps(list(rules)), encoding="utf-8")
    full_env = {"PATH": SYSTEM_PATH, "HOME": str(work / "home"), "LANG": "C.UTF-8",
                "FAKE_LOG": str(log), "FAKE_RULES": str(rules_file), **HOST_CHECK_OFF, **(env or {})}
    argv = sandbox_command([runner.pkg / "bin" / "orvex-installer", *args],
                           upper=work / "overlay", path_prepend=[runner.fakes_bin])

    def ignore_signals():
        for sig in ignore:
            signal.signal(sig, signal.SIG_IGN)

    proc = subprocess.Popen(argv, env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=ignore_signals)
    runner.scratches.append(Path(f"/tmp/{proc.pid}"))

    def finish(timeout=60):
        out, err = communicate(proc, timeout)
        return InstallerRun(returncode=proc.returncode, stdout=out, stderr=err, raw_calls=read_calls(log),
                            scratch=Path(f"/tmp/{proc.pid}"), upper=work / "overlay" / "upper",
                            pkg=runner.pkg, pid=proc.pid)

    return proc, finish


def start_sharing_lock(package_dir, fakes_bin, tmp_path, lockdir, rules, i, args):
    """Starts run number `i` in a sandbox of its own whose /run/lock is `lockdir`, so
    that runs see each other's lock; the fakes follow `rules` and log to
    tmp_path/calls<i>.jsonl. Returns the process."""
    env = {"PATH": SYSTEM_PATH, "HOME": str(tmp_path), "LANG": "C.UTF-8", "NO_COLOR": "1",
           "FAKE_LOG": str(tmp_path / f"calls{i}.jsonl"), "FAKE_RULES": str(rules), "K8S_VIP": "192.0.2.10"}
    argv = sandbox_command([package_dir / "bin" / "orvex-installer", *args], upper=tmp_path / f"ov{i}",
                           binds=[f"{lockdir}:/run/lock"], path_prepend=[fakes_bin])
    return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def wait_for_call(runner, proc, wanted, timeout=30):
    """Waits until the run that start_installer started last has made a call whose
    arguments `wanted` accepts; fails if the run ends or the time is up first."""
    log = runner.workdir / f"run{runner.runs - 1}" / "calls.jsonl"
    deadline = time.monotonic() + timeout
    while not any(wanted(c["args"]) for c in (read_calls(log) if log.exists() else [])):
        assert time.monotonic() < deadline and proc.poll() is None, "the awaited call never came"
        time.sleep(0.1)


# ---------------------------------------------------------------------------
# Disk: a passed test's own directory goes when it ends. The suite lays out a
# package copy per test (some with files of many MiB); kept for every test of the
# last runs, pytest's directories filled the disk. A failed test's stays to be read.


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.call_passed = report.passed


@pytest.fixture(autouse=True)
def _drop_the_directory_of_a_passed_test(request):
    # Taken first, so that it is torn down after every fixture that used it.
    path = request.getfixturevalue("tmp_path") if "tmp_path" in request.fixturenames else None
    yield
    if path is not None and getattr(request.node, "call_passed", False):
        shutil.rmtree(path, ignore_errors=True)
