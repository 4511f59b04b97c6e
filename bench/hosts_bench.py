#!/usr/bin/env python3
"""`orvex-installer check --hosts` against 1, 3 and 6 hosts side by side: Debian's
sshd in network namespaces (tests/e2e/netns_hosts.py), the installer in the
sandbox, as the tests run it. Prints the median and the range of the wall time
of RUNS checks per size, and the time Ansible alone takes to start and end with
no host to reach (`ansible-playbook --version`), for scale.
  sudo bench/hosts_bench.py [BUILD_DIR] [RUNS]
"""

import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from netns_hosts import Cluster, missing_capability  # noqa: E402

PASSWORD = "bench-Pw-27"
SIZES = (1, 3, 6)


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    why = missing_capability()
    if why:
        sys.exit(f"hosts_bench: {why}")
    work = Path(tempfile.mkdtemp(prefix="orvex-hosts-bench."))
    try:
        pkg = work / "pkg"
        shutil.copytree(ROOT / "package", pkg)
        (pkg / "bin").mkdir(exist_ok=True)
        shutil.copy2(build / "orvex-installer", pkg / "bin" / "orvex-installer")
        subprocess.run(["bash", str(ROOT / "scripts" / "update-package-sums.sh"), str(pkg)], check=True,
                       capture_output=True)
        start = time.monotonic()
        # Its local temporary directory in the work directory, not in root's home.
        subprocess.run(["ansible-playbook", "--version"], check=True, capture_output=True,
                       env={"PATH": "/usr/bin:/bin", "HOME": str(work), "ANSIBLE_LOCAL_TEMP": str(work / "ansible-tmp")})
        print(f"ansible-playbook --version alone: {time.monotonic() - start:.2f} s")
        print(f"{'hosts':>5} {'median s':>9} {'min s':>7} {'max s':>7}  (of {runs} runs)")
        for size in SIZES:
            d = work / f"c{size}"
            d.mkdir()
            cluster = Cluster(d, size, PASSWORD)
            try:
                times = [check(cluster, pkg, work / f"run{size}-{i}") for i in range(runs)]
            finally:
                cluster.remove()
            print(f"{size:>5} {statistics.median(times):>9.2f} {min(times):>7.2f} {max(times):>7.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check(cluster, pkg, upper):
    hosts = [h.entry() for h in cluster.hosts]
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(upper / "home"), "MOD": "k8s",
           "K8S_VIP": "192.0.2.10", "HOST_CHECK_MIN_CPUS": "1", "HOST_CHECK_MIN_MEMORY_GIB": "1",
           "HOST_CHECK_MIN_DISK_GIB": "1",
           "BUSINESS_MASTERS": json.dumps(hosts[:1]), "BUSINESS_NODES": json.dumps(hosts[1:])}
    argv = [str(ROOT / "scripts" / "sandbox"), "--upper", str(upper), "--netns", cluster.client, "--",
            str(pkg / "bin" / "orvex-installer"), "check", "--hosts", "--output", "json"]
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate()
    elapsed = time.monotonic() - start
    shutil.rmtree(f"/tmp/{proc.pid}", ignore_errors=True)  # the installer's scratch directory
    shutil.rmtree(upper, ignore_errors=True)
    bad = [f for f in json.loads(out)["findings"] if f.get("host")]
    if bad:
        sys.exit(f"hosts_bench: a host failed its check: {bad}\n{err}")
    return elapsed


if __name__ == "__main__":
    main()
