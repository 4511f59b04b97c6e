"""install etcd: three test hosts in network namespaces of their own, joined by
a bridge, each running the installer in its own sandbox. A fake docker starts
Debian's etcd with the environment of the `docker run` line, so the three
members really form one cluster."""

import json
import os
import shutil
import signal
import subprocess
import threading
import time

import pytest

from conftest import SYSTEM_PATH, communicate, read_calls, sandbox_command

# In byte order .10 < .11 < .9, so the names do not follow the last digit.
ADDRS = ["10.250.0.9", "10.250.0.10", "10.250.0.11"]
NAMES = {"10.250.0.10": "etcd0", "10.250.0.11": "etcd1", "10.250.0.9": "etcd2"}

# `docker run ... -v HOST:CONTAINER ... -e NAME=VALUE ... IMAGE CMD`: etcd itself,
# with the container's variables and its data in the host directory of the volume
# (inside the sandbox's overlay). Like a container, etcd is no process of the
# installer's run (which ends every descendant when it exits): the fake hands the
# request to the test's launcher outside the sandbox and waits until it started.
DOCKER_RUN = r"""
data=
: > "$ETCD_TEST_DIR/launch.tmp"
while [ "$#" -gt 0 ]; do
  case $1 in
    -e) printf '%s\n' "$2" >> "$ETCD_TEST_DIR/launch.tmp"; shift 2 ;;
    -v) data=${2%%:*}; shift 2 ;;
    *) shift ;;
  esac
done
mkdir -p "$data"
printf 'DATA=%s\n' "$data" >> "$ETCD_TEST_DIR/launch.tmp"
mv "$ETCD_TEST_DIR/launch.tmp" "$ETCD_TEST_DIR/launch.env"
for _ in $(seq 300); do [ -e "$ETCD_TEST_DIR/launched" ] && exit 0; sleep 0.1; done
exit 1
"""


def launch_etcd(work, ns, stop):
    """The test's stand-in for the docker daemon: starts the etcd that the fake
    `docker run` of the host in `work` asks for, in the host's network namespace,
    outside the installer's process tree."""
    request = work / "launch.env"
    while not stop.is_set():
        if request.exists():
            env = {"PATH": SYSTEM_PATH}
            data = ""
            for line in request.read_text().splitlines():
                name, _, value = line.partition("=")
                if name == "DATA":
                    data = value
                else:
                    env[name] = value
            env["ETCD_DATA_DIR"] = str(work / "overlay" / "upper" / data.lstrip("/"))
            with open(work / "etcd.log", "ab") as log:
                proc = subprocess.Popen(["nsenter", f"--net=/run/netns/{ns}", "--", "etcd"], env=env,
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
            with open(work / "pids", "a") as pids:
                pids.write(f"{proc.pid}\n")
            (work / "launched").touch()
            return
        stop.wait(0.05)


RULES = [
    {"tool": "docker", "match": "^run ", "run": DOCKER_RUN},
    # `docker exec etcd CMD...` runs CMD against this host's member.
    {"tool": "docker", "match": "^exec etcd ", "run": 'shift 2; exec "$@"'},
]


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


@pytest.fixture
def lan(make_netns):
    """Three hosts on one bridge; the addresses exist only in their namespaces."""
    if shutil.which("etcd") is None or shutil.which("etcdctl") is None:
        pytest.skip("etcd is not installed")
    hub = make_netns()
    ip("-n", hub.name, "link", "add", "br0", "type", "bridge")
    ip("-n", hub.name, "link", "set", "br0", "up")
    hosts = []
    for i, addr in enumerate(ADDRS):
        ns = make_netns()
        ip("-n", hub.name, "link", "add", f"p{i}", "type", "veth", "peer", "name", "eth0", "netns", ns.name)
        ip("-n", hub.name, "link", "set", f"p{i}", "master", "br0")
        ip("-n", hub.name, "link", "set", f"p{i}", "up")
        ip("-n", ns.name, "addr", "add", f"{addr}/24", "dev", "eth0")
        ip("-n", ns.name, "link", "set", "eth0", "up")
        hosts.append((addr, ns))
    return hosts


def kill_all(pid_files):
    pids = []
    for f in pid_files:
        if f.exists():
            pids += [int(p) for p in f.read_text().split()]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    for pid in pids:
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.1)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Host:
    """One test host: the installer in a sandbox in the host's namespace."""

    def __init__(self, work, pkg, fakes_bin, ns, env, rules):
        self.work = work
        home = work / "home"
        home.mkdir(parents=True)
        rules_file = work / "rules.json"
        rules_file.write_text(json.dumps(rules))
        self.log = work / "calls.jsonl"
        full_env = {"PATH": SYSTEM_PATH, "HOME": str(home), "LANG": "C.UTF-8", "NO_COLOR": "1",
                    "FAKE_LOG": str(self.log), "FAKE_RULES": str(rules_file), "ETCD_TEST_DIR": str(work),
                    **env}
        argv = sandbox_command([pkg / "bin" / "orvex-installer", "install", "etcd"],
                               upper=work / "overlay", netns=ns, path_prepend=[fakes_bin])
        self.proc = subprocess.Popen(argv, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)

    def wait(self, timeout):
        self.stdout, self.stderr = communicate(self.proc, timeout)
        self.calls = read_calls(self.log)
        shutil.rmtree(f"/tmp/{self.proc.pid}", ignore_errors=True)
        return self.proc.returncode


@pytest.fixture
def hosts(tmp_path, package_dir, fakes_bin, sandbox_ready):
    """Starts installers; at teardown every etcd they started is stopped."""
    started = []

    stop = threading.Event()
    launchers = []

    def start(name, ns, env, rules=RULES):
        (tmp_path / name).mkdir(parents=True)
        launcher = threading.Thread(target=launch_etcd, args=(tmp_path / name, ns, stop), daemon=True)
        launcher.start()
        launchers.append(launcher)
        h = Host(tmp_path / name, package_dir, fakes_bin, ns, env, rules)
        started.append(h)
        return h

    yield start
    stop.set()
    for launcher in launchers:
        launcher.join()
    for h in started:
        if h.proc.poll() is None:
            os.killpg(h.proc.pid, signal.SIGKILL)
            h.proc.wait()
    kill_all([h.work / "pids" for h in started])


def test_three_masters_form_one_cluster(lan, hosts):
    orders = [ADDRS, ADDRS[::-1], [ADDRS[1], ADDRS[2], ADDRS[0]]]
    started = [hosts(f"host{i}", ns.name, {"K8S_VIP": addr, "MASTERS": ",".join(order)})
               for i, ((addr, ns), order) in enumerate(zip(lan, orders))]
    for h in started:
        etcd_log = h.work / "etcd.log"
        assert h.wait(timeout=240) == 0, \
            f"{h.stdout}\n{h.stderr}\n{etcd_log.read_text() if etcd_log.exists() else ''}"

    cluster = ",".join(f"{NAMES[a]}=http://{a}:2380" for a in sorted(ADDRS))
    for h, (addr, _) in zip(started, lan):
        assert "[I] install etcd\n" in h.stdout
        assert "[I] etcd server running in 2380 \n" in h.stdout
        assert "[I] etcd is installed\n" in h.stdout
        firewall = [c["args"] for c in h.calls if c["tool"] == "firewall-cmd"]
        assert firewall == [["--zone=public", "--add-port=2380/tcp", "--permanent"],
                            ["--zone=public", "--add-port=2379/tcp", "--permanent"],
                            ["--reload"]]
        runs = [c["args"] for c in h.calls if c["tool"] == "docker" and c["args"][0] == "run"]
        assert runs == [["run", "-d", "-p", "2379:2379", "-p", "2380:2380", "-v", "/data/etcd-data:/etcd-data",
                         "--name", "etcd", "--restart=always",
                         "-e", f"ETCD_NAME={NAMES[addr]}",
                         "-e", "ETCD_DATA_DIR=/etcd-data",
                         "-e", "ETCD_LISTEN_CLIENT_URLS=http://0.0.0.0:2379",
                         "-e", "ETCD_LISTEN_PEER_URLS=http://0.0.0.0:2380",
                         "-e", f"ETCD_ADVERTISE_CLIENT_URLS=http://{addr}:2379",
                         "-e", f"ETCD_INITIAL_ADVERTISE_PEER_URLS=http://{addr}:2380",
                         "-e", f"ETCD_INITIAL_CLUSTER={cluster}",
                         "-e", "ETCD_INITIAL_CLUSTER_STATE=new",
                         "-e", "ETCD_INITIAL_CLUSTER_TOKEN=orvex-etcd",
                         "-e", "ETCD_LOGGER=zap", "quay.io/coreos/etcd:v3.4.13", "/usr/local/bin/etcd"]]
        checks = [c["args"] for c in h.calls if c["tool"] == "docker" and c["args"][0] == "exec"]
        assert checks and all(a == ["exec", "etcd", "etcdctl", "put", "status", "ok"] for a in checks)
        # The member's data is in the host's private /data/etcd-data.
        assert (h.work / "overlay" / "upper" / "data" / "etcd-data" / "member").is_dir()

    addr, ns = lan[0]
    listing = subprocess.run([*ns.prefix(), "etcdctl", f"--endpoints=http://{addr}:2379", "member", "list"],
                             capture_output=True, text=True, timeout=30)
    assert listing.returncode == 0, listing.stderr
    members = {}
    for line in listing.stdout.splitlines():
        _, state, name, peer, client, _ = [f.strip() for f in line.split(",")]
        assert state == "started"
        members[name] = (peer, client)
    assert members == {name: (f"http://{a}:2380", f"http://{a}:2379") for a, name in NAMES.items()}


def test_a_repeated_master_fails_the_check(make_netns, hosts):
    ns = make_netns()
    h = hosts("dup", ns.name, {"K8S_VIP": ADDRS[0], "MASTERS": f"{ADDRS[0]},{ADDRS[1]},{ADDRS[0]}"})
    assert h.wait(timeout=60) == 1
    assert (f"[W] etcd checked failed: ip {ADDRS[0]} is listed more than once in the masters config "
            f"{ADDRS[0]},{ADDRS[1]},{ADDRS[0]} \n") in h.stdout
    assert "[E] etcd exits \n" in h.stderr
    assert h.calls == []


def test_a_failing_docker_run_fails_the_task(make_netns, hosts):
    ns = make_netns()
    # The first rule wins: a container named etcd already exists.
    clash = {"tool": "docker", "match": "^run ", "exit": 125,
             "stderr": "Conflict. The container name \"/etcd\" is already in use\n"}
    h = hosts("clash", ns.name, {"K8S_VIP": ADDRS[0], "MASTERS": ",".join(ADDRS)}, [clash] + RULES)
    assert h.wait(timeout=60) == 1
    assert "exit 125\n" in h.stderr
    assert "[E] etcd exits with error context canceled\n" in h.stderr
    assert "etcd server running" not in h.stdout
    assert not [c for c in h.calls if c["tool"] == "docker" and c["args"][0] == "exec"]
