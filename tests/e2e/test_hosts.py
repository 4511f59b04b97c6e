"""check --hosts and the k8s gate against real hosts: Debian's sshd in three
network namespaces, reached by Debian's Ansible with the inventory the
installer writes (see netns_hosts.py for how the host stays untouched)."""

import json
import re

import pytest

from conftest import relist
from netns_hosts import Cluster, missing_capability

# Root's password on the test hosts; a quote and a dollar sign test the inventory's escaping.
PASSWORD = 'Hq7$t"pw-27'
WRONG = "not-the-password"
LOW = {"HOST_CHECK_MIN_CPUS": "1", "HOST_CHECK_MIN_MEMORY_GIB": "1", "HOST_CHECK_MIN_DISK_GIB": "1"}
FORWARDED = "10.213.99.3"


@pytest.fixture
def make_cluster(sandbox_ready, tmp_path):
    """Factory of clusters; every namespace and daemon is removed at teardown,
    also when the test fails."""
    why = missing_capability()
    if why:
        pytest.skip(why)
    made = []

    def make(names=None):
        d = tmp_path / f"cluster{len(made)}"
        d.mkdir()
        c = Cluster(d, 3, PASSWORD, names)
        made.append(c)
        return c

    yield make
    for c in made:
        c.remove()


def config(cluster, masters, nodes, **extra):
    return {"NO_COLOR": "1", "K8S_VIP": "192.0.2.10", "MOD": "k8s", "HOST_CHECK_ENABLED": "1", **LOW,
            "BUSINESS_MASTERS": json.dumps(masters), "BUSINESS_NODES": json.dumps(nodes), **extra}


def host_findings(run):
    """(host, check) of every host finding line: "[E] k8s: HOST: CHECK..." is told by the message."""
    return re.findall(r"^\[E\] k8s: (\d+\.\d+\.\d+\.\d+): (.*)$", run.stderr, re.M)


def table(run):
    """The host table's lines, keyed by host."""
    rows = {}
    for line in run.stdout.splitlines():
        m = re.match(r"^\[I\] (\d+\.\d+\.\d+\.\d+) +(master|node) +(.*)$", line)
        if m:
            rows[m.group(1)] = m.group(2), m.group(3).split()
    return rows


COLUMNS = ["ssh", "root", "os", "cpu", "memory", "disk", "swap", "ports", "clock", "name", "address"]


def no_secret_anywhere(run, password):
    assert password not in run.stdout
    assert password not in run.stderr
    logs = run.pkg / "bin" / "logs"
    for f in logs.rglob("*") if logs.exists() else []:
        if f.is_file():
            assert password.encode() not in f.read_bytes(), f
    for f in run.scratch.rglob("*") if run.scratch.exists() else []:
        if f.is_file():
            assert password.encode() not in f.read_bytes(), f


def stop_second(c):
    c.hosts[1].stop()


def listen_6443(c):
    c.hosts[0].listen(6443)


def silence_second(c):
    """The second host's port 22 accepts connections and never speaks: the probe cannot finish."""
    c.hosts[1].stop()
    c.hosts[1].listen(22)


def forward_third(c):
    c.forward(FORWARDED, c.hosts[2])


# id, host names, change to the cluster, entries of (masters, nodes) as
# (host index, password, address), extra keys, expected (host, check, message
# part) findings, and the marks of the table that are not "ok".
CASES = [
    ("all-good", None, None, None, {}, [], {}),
    # An operator's verbose Ansible settings do not reach the check's run.
    ("verbose-ansible-asked", None, None, None, {"ANSIBLE_VERBOSITY": "4", "ANSIBLE_DEBUG": "1"}, [], {}),
    ("sshd-stopped", None, stop_second, None, {},
     [(1, "ssh", "unreachable over SSH: ssh: connect to host 10.213.27.12 port 22: Connection refused")],
     {1: {c: "-" for c in COLUMNS[1:]} | {"ssh": "FAIL"}}),
    # A probe that did not finish is no answer: every check of the host unknown, none ok.
    ("probe-times-out", None, silence_second, None, {"HOST_CHECK_TIMEOUT_SECONDS": "20"},
     [(1, "ssh", "no answer within 20 s")],
     {1: {c: "-" for c in COLUMNS[1:]} | {"ssh": "FAIL"}}),
    ("wrong-password", None, None, {2: (WRONG, None)}, {},
     [(2, "ssh", "SSH login refused: the host list's user name or password is wrong")],
     {2: {c: "-" for c in COLUMNS[1:]} | {"ssh": "FAIL"}}),
    ("port-taken", None, listen_6443, None, {},
     [(0, "ports", "port 6443 already in use; a master needs it free")], {0: {"ports": "FAIL"}}),
    ("thresholds-raised", None, None, None,
     {"HOST_CHECK_MIN_CPUS": "4096", "HOST_CHECK_MIN_MEMORY_GIB": "65536", "HOST_CHECK_MIN_DISK_GIB": "1048576"},
     [(i, check, "needed (HOST_CHECK_MIN_") for i in range(3) for check in ("cpu", "memory", "disk")],
     {i: {"cpu": "FAIL", "memory": "FAIL", "disk": "FAIL"} for i in range(3)}),
    ("one-name-twice", ["twin", "twin", "h3"], None, None, {},
     [(0, "name", 'host name "twin" is also the name of 10.213.27.12'),
      (1, "name", 'host name "twin" is also the name of 10.213.27.11')],
     {0: {"name": "FAIL"}, 1: {"name": "FAIL"}}),
    ("not-its-address", None, forward_third, {2: (None, FORWARDED)}, {},
     [(2, "address", f"answers on {FORWARDED}, which is not one of its own addresses (10.213.27.13)")],
     {2: {"address": "FAIL"}}),
]


@pytest.mark.parametrize("name,names,change,entries,extra,expected,marks", CASES, ids=[c[0] for c in CASES])
def test_check_hosts(make_cluster, run_installer, package_dir, name, names, change, entries, extra, expected, marks):
    c = make_cluster(names)
    if change:
        change(c)
    entries = entries or {}
    listed = [c.hosts[i].entry(*entries.get(i, (None, None))) for i in range(3)]
    addresses = [e["host"] for e in listed]
    inventory_before = (package_dir / "data/business-data/ansible/config").read_bytes()

    run = run_installer(["check", "--hosts"], env=config(c, listed[:1], listed[1:], **extra), netns=c.client,
                        timeout=240)

    found = host_findings(run)
    # The line names the host and tells the check by its message; the table marks the check's column.
    for i, check, message in expected:
        assert any(h == addresses[i] and message in m for h, m in found), (i, check, message, run.stderr)
    assert len(found) == len(expected), run.stderr
    assert run.returncode == (1 if expected else 0), run.stdout + run.stderr

    rows = table(run)
    assert sorted(rows) == sorted(addresses), run.stdout
    for i, address in enumerate(addresses):
        role, got = rows[address]
        assert role == ("master" if i == 0 else "node")
        want = [marks.get(i, {}).get(col, "ok") for col in COLUMNS]
        assert got == want, (address, got)
    assert re.search(r"^\[I\] check: %d failed, \d+ warnings, \d+ files checked in \d+ ms$" % len(expected),
                     run.stdout, re.M), run.stdout

    no_secret_anywhere(run, PASSWORD)
    no_secret_anywhere(run, WRONG)
    # The check's own files were written into the scratch directory and are gone
    # with its passwords; the package's inventory is untouched.
    assert list(run.scratch.glob("hosts-*")) == []
    assert (package_dir / "data/business-data/ansible/config").read_bytes() == inventory_before


def test_json_findings_name_the_host(make_cluster, run_installer):
    c = make_cluster()
    c.hosts[2].stop()
    listed = [h.entry() for h in c.hosts]
    run = run_installer(["check", "--hosts", "--output", "json"], env=config(c, listed[:1], listed[1:]),
                        netns=c.client, timeout=240)
    assert run.returncode == 1, run.stderr
    doc = json.loads(run.stdout)
    hosts = [f for f in doc["findings"] if "host" in f]
    assert [(f["host"], f["task"], f["check"], f["level"]) for f in hosts] == [("10.213.27.13", "k8s", "ssh", "fail")]
    assert doc["ok"] is False
    no_secret_anywhere(run, PASSWORD)


def test_no_ansible_on_path_fails_the_check(make_cluster, run_installer, tmp_path):
    c = make_cluster()
    listed = [h.entry() for h in c.hosts]
    # In the sandbox only: a file that cannot run in place of Ansible's.
    gone = tmp_path / "not-ansible"
    gone.write_text("")
    gone.chmod(0o644)
    run = run_installer(["check", "--hosts"], env=config(c, listed[:1], listed[1:]), netns=c.client,
                        binds=[f"{gone}:/usr/bin/ansible-playbook"])
    assert run.returncode == 1
    assert "[E] k8s: ansible-playbook is not on PATH: the hosts cannot be checked (install Ansible)\n" in run.stderr


def cluster_script(pkg):
    script = pkg / "data/business-data/ansible/k8s-install.sh"
    script.write_text("#!/bin/bash\necho started > ran\n")
    script.chmod(0o755)
    relist(pkg, ["data/business-data/ansible/k8s-install.sh"])


# install k8s, and install with k8s in its task list (MOD=k8s).
@pytest.mark.parametrize("args", [["install", "k8s"], ["install"]], ids=["install-k8s", "task-list"])
def test_install_k8s_stops_before_the_cluster_script(make_cluster, run_installer, package_dir, args):
    c = make_cluster()
    c.hosts[1].stop()
    cluster_script(package_dir)
    listed = [h.entry() for h in c.hosts]
    inventory = package_dir / "data/business-data/ansible/config"
    before = inventory.read_bytes()
    run = run_installer(args, env=config(c, listed[:1], listed[1:]), netns=c.client, timeout=240)
    assert run.returncode == 1, run.stdout + run.stderr
    assert inventory.read_bytes() == before
    assert re.search(r"^\[E\] k8s: 10\.213\.27\.12: unreachable over SSH: .*Connection refused$", run.stderr, re.M)
    assert ("[E] preflight: 1 failed; nothing was changed (see 'orvex-installer check', or install anyway with "
            "--skip-check)\n") in run.stderr
    assert not (package_dir / "data/business-data/ansible/ran").exists()
    assert not (run.upper / "opt/configs/signal").exists()
    assert "is installing" not in run.stdout
    no_secret_anywhere(run, PASSWORD)


def test_install_k8s_goes_on_when_every_host_passes(make_cluster, run_installer, package_dir):
    c = make_cluster()
    cluster_script(package_dir)
    listed = [h.entry() for h in c.hosts]
    run = run_installer(["install", "k8s"], env=config(c, listed[:1], listed[1:]), netns=c.client, timeout=240)
    assert run.returncode == 0, run.stdout + run.stderr
    assert (package_dir / "data/business-data/ansible/ran").exists()
    no_secret_anywhere(run, PASSWORD)


# A host list's value that Ansible would evaluate is refused before any inventory
# is written: the lookup never runs, on its own or in the gate.
@pytest.mark.parametrize("args", [["check", "--hosts"], ["install", "k8s"]], ids=["check-hosts", "install-k8s"])
def test_a_template_in_a_host_list_is_refused(make_cluster, run_installer, package_dir, tmp_path, args):
    c = make_cluster()
    cluster_script(package_dir)
    marker = tmp_path / "evaluated"
    listed = [h.entry() for h in c.hosts]
    listed[1]["password"] = '{{ lookup("pipe", "touch %s") }}' % marker
    inventory = package_dir / "data/business-data/ansible/config"
    before = inventory.read_bytes()
    run = run_installer(args, env=config(c, listed[:1], listed[1:]), netns=c.client, timeout=240)
    assert not marker.exists()
    assert run.returncode == 1, run.stdout + run.stderr
    assert ("BUSINESS_NODES entry 1: the password holds {{, which would be evaluated by Ansible as a template"
            in run.stderr), run.stderr
    assert inventory.read_bytes() == before
    assert not (package_dir / "data/business-data/ansible/ran").exists()
    assert list(run.scratch.glob("hosts-*/inventory")) == []
