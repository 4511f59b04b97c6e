"""Cluster hosts for the host preflight: Debian's sshd in network namespaces.

A client namespace holds a bridge; every host namespace is joined to it by a veth
pair and gets its own address. Each sshd runs in scripts/sandbox (a copy-on-write
overlay of this machine's root in a private mount namespace) under a UTS namespace
of its own, so its root password, /run/sshd, /root and host name change only the
overlay: the host's /etc/shadow and host name stay as they are. The installer runs
in the client namespace.
"""

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SANDBOX = REPO / "scripts" / "sandbox"
SUBNET = "10.213.27"
SSHD = "/usr/sbin/sshd"

SSHD_CONFIG = """\
Port 22
ListenAddress 0.0.0.0
HostKey {key}
PermitRootLogin yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
UsePAM no
UseDNS no
PrintMotd no
PrintLastLog no
PidFile none
Subsystem sftp /usr/lib/openssh/sftp-server
"""

# Inside the sandbox: the test's password for root (read from a file, never an
# argument), the host name, then sshd in the foreground.
START = """\
set -e
hostname "$1"
chpasswd <"$2"
mkdir -p /run/sshd
chmod 0755 /run/sshd
exec {sshd} -D -e -f "$3"
"""


def missing_capability():
    """Why this machine cannot run the hosts, or None."""
    if os.geteuid() != 0:
        return "network namespaces and the sandbox need root"
    for tool in ("ip", "unshare", "nsenter", "ssh-keygen", "sshpass"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/setup-deps.sh test)"
    if not os.access(SSHD, os.X_OK):
        return "sshd is not installed (openssh-server, scripts/setup-deps.sh test)"
    probe = f"orvex-probe-{os.getpid()}"
    res = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if res.returncode != 0:
        return f"ip netns add does not work here: {res.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True, text=True)


class Host:
    def __init__(self, cluster, index, name, password):
        self.index = index
        self.name = name
        self.address = f"{SUBNET}.{10 + index}"
        self.netns = f"{cluster.prefix}-h{index}"
        self.dir = cluster.dir / f"h{index}"
        self.dir.mkdir()
        self.password = password
        self.proc = None
        self.extra = []  # other processes in the namespace (listeners)
        run("ip", "netns", "add", self.netns)
        cluster.netns.append(self.netns)
        veth, peer = f"o{cluster.tag}h{index}", f"o{cluster.tag}p{index}"
        run("ip", "-n", cluster.client, "link", "add", veth, "type", "veth", "peer", "name", peer,
            "netns", self.netns)
        run("ip", "-n", cluster.client, "link", "set", veth, "master", "br0", "up")
        run("ip", "-n", self.netns, "link", "set", "lo", "up")
        run("ip", "-n", self.netns, "addr", "add", f"{self.address}/24", "dev", peer)
        run("ip", "-n", self.netns, "link", "set", peer, "up")
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(self.dir / "host_key"))
        (self.dir / "sshd_config").write_text(SSHD_CONFIG.format(key=self.dir / "host_key"))
        secret = self.dir / "root-password"
        secret.write_text(f"root:{password}\n")
        secret.chmod(0o600)
        (self.dir / "start.sh").write_text(START.format(sshd=SSHD))

    def start(self):
        argv = ["unshare", "--uts", "--", str(SANDBOX), "--upper", str(self.dir / "overlay"),
                "--netns", self.netns, "--", "bash", str(self.dir / "start.sh"), self.name,
                str(self.dir / "root-password"), str(self.dir / "sshd_config")]
        self.log = open(self.dir / "sshd.log", "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                     start_new_session=True)

    def wait_listening(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"sshd on {self.name} ended: {(self.dir / 'sshd.log').read_text()}")
            res = subprocess.run(["ip", "netns", "exec", self.netns, "ss", "-Hltn", "sport", "= :22"],
                                 capture_output=True, text=True)
            if res.stdout.strip():
                return
            time.sleep(0.05)
        raise RuntimeError(f"sshd on {self.name} does not listen")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.proc = None

    def listen(self, port):
        """A TCP listener on `port` in the host's namespace, as a stray service would hold it."""
        proc = subprocess.Popen(["ip", "netns", "exec", self.netns, "python3", "-c",
                                 "import socket,time\n"
                                 "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                 f"s.bind(('0.0.0.0', {port})); s.listen(); print('up', flush=True)\n"
                                 "time.sleep(3600)\n"],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True, text=True)
        self.extra.append(proc)
        assert proc.stdout.readline().strip() == "up"

    def entry(self, password=None, address=None):
        return {"host": address or self.address, "username": "root",
                "password": self.password if password is None else password}


class Cluster:
    """`count` hosts named `names` (default h1..hN), each with root's password."""

    def __init__(self, workdir, count, password, names=None):
        self.tag = f"{os.getpid() % 100000}{next_tag()}"
        self.prefix = f"orvex-c{self.tag}"
        self.dir = Path(workdir)
        self.netns = []
        self.hosts = []
        self.forwarders = []
        self.client = f"{self.prefix}-client"
        try:
            run("ip", "netns", "add", self.client)
            self.netns.append(self.client)
            run("ip", "-n", self.client, "link", "set", "lo", "up")
            run("ip", "-n", self.client, "link", "add", "br0", "type", "bridge")
            run("ip", "-n", self.client, "addr", "add", f"{SUBNET}.1/24", "dev", "br0")
            run("ip", "-n", self.client, "link", "set", "br0", "up")
            names = names or [f"h{i}" for i in range(1, count + 1)]
            for i, name in enumerate(names, start=1):
                self.hosts.append(Host(self, i, name, password))
            for h in self.hosts:
                h.start()
            for h in self.hosts:
                h.wait_listening()
        except BaseException:
            self.remove()
            raise

    def forward(self, address, to):
        """`address`:22 in the client namespace forwarded to host `to`: a host
        reached on an address that is not its own, as behind NAT."""
        run("ip", "-n", self.client, "addr", "add", f"{address}/32", "dev", "lo")
        proc = subprocess.Popen(["ip", "netns", "exec", self.client, "socat",
                                 f"TCP-LISTEN:22,bind={address},fork,reuseaddr", f"TCP:{to.address}:22"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.forwarders.append(proc)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            res = subprocess.run(["ip", "netns", "exec", self.client, "ss", "-Hltn", f"src = {address}"],
                                 capture_output=True, text=True)
            if res.stdout.strip():
                return
            time.sleep(0.05)
        raise RuntimeError("the forwarder does not listen")

    def remove(self):
        for h in self.hosts:
            h.stop()
            for p in h.extra:
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        for p in self.forwarders:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        for ns in reversed(self.netns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.netns = []


_tags = iter(range(1, 1 << 30))


def next_tag():
    return next(_tags)
