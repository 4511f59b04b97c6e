"""install k8s in the sandbox: the inventory it writes, the cluster script it
runs, the signal file it watches, its log records, and Debian's Ansible reading
the inventory back."""

import json
import re
import shutil
import time
from pathlib import Path

import pytest

from conftest import relist, start_installer

ONE_MASTER = json.dumps([{"host": "10.0.0.1", "username": "root", "password": "pw"}])
OLD_INVENTORY = "[master]\nold-host ansible_ssh_user=old\n"


def ansible_dir(pkg):
    return pkg / "data" / "business-data" / "ansible"


def inventory_of(pkg):
    return ansible_dir(pkg) / "config"


def cluster_script(pkg, body):
    """Replaces the package's cluster script; the inventory is reset to a known text."""
    script = ansible_dir(pkg) / "k8s-install.sh"
    script.write_text("#!/bin/bash\n" + body)
    script.chmod(0o755)
    inventory_of(pkg).write_text(OLD_INVENTORY)
    relist(pkg, ["data/business-data/ansible/k8s-install.sh", "data/business-data/ansible/config"])


def env_of(**keys):
    """A configuration that passes the preflight gate, with `keys` over it."""
    return {"NO_COLOR": "1", "K8S_VIP": "192.0.2.10", **keys}


def signal_file(run):
    return run.upper / "opt" / "configs" / "signal"


def assert_cluster_script_not_started(run, pkg):
    """Neither the signal file nor the script's run: the task stopped before both."""
    assert not signal_file(run).exists()
    assert not (ansible_dir(pkg) / "ran").exists()


def log_file(run):
    return run.pkg / "bin" / "logs" / "orvex.log"


def test_success_writes_the_inventory_and_runs_the_script(run_installer, package_dir):
    cluster_script(package_dir, 'pwd > ran; cat config >> ran; echo "script says hi"\n')
    run = run_installer(["install", "k8s"], env=env_of(BUSINESS_MASTERS=ONE_MASTER, LOG_LEVEL="info"))
    assert run.returncode == 0, run.stderr
    assert "[I] k8sVersion:1.19.4\n" in run.stdout
    assert "script says hi\n" in run.stdout  # the script writes to the installer's terminal
    assert "[I] k8s is installed\n" in run.stdout

    text = inventory_of(package_dir).read_text()
    assert text.startswith('[master]\n10.0.0.1 ansible_ssh_user=root ansible_ssh_pass="pw" '
                           'ansible_become_pass="pw"\n\n[node]\n\n[version]\n')
    assert text.endswith("\n[docker]\ndocker_image_path=/var/lib/docker\n")
    assert (inventory_of(package_dir).stat().st_mode & 0o777) == 0o600
    ran = (ansible_dir(package_dir) / "ran").read_text()
    assert ran == f"{ansible_dir(package_dir)}\n{text}"

    assert signal_file(run).is_file() and signal_file(run).stat().st_size == 0
    # The script's echo line: cd into the package's ansible directory.
    assert f"bash -c cd {package_dir}/data/business-data/ansible/;./k8s-install.sh" in run.stderr

    for where in (run.stdout, log_file(run).read_text()):
        assert "\tINFO\t" in where.upper() and "ansible-installer returns code 0 \n" in where


@pytest.mark.parametrize("level, info_shown", [("error", False), ("info", True)])
def test_script_failure_and_log_records(run_installer, package_dir, level, info_shown):
    cluster_script(package_dir, "exit 2\n")
    run = run_installer(["install", "k8s"], env=env_of(BUSINESS_MASTERS=ONE_MASTER, LOG_LEVEL=level))
    assert run.returncode == 1
    assert "[E] k8s exits with error exit status 2\n" in run.stderr
    assert signal_file(run).is_file()
    for where in (run.stdout, log_file(run).read_text()):
        # Logged by the script runner, then by the task.
        assert where.upper().count("\tERROR\t") == 2 and where.count("exit status 2") == 2, where
        assert ("ansible-installer returns code 2 \n" in where) == info_shown


def test_missing_inventory_stops_before_the_signal_file(run_installer, package_dir):
    cluster_script(package_dir, "touch ran\n")
    inventory_of(package_dir).unlink()
    # The gate names the missing file first; past it, the task stops on its own.
    run = run_installer(["install", "k8s", "--skip-check"], env=env_of(BUSINESS_MASTERS=ONE_MASTER, LOG_LEVEL="error"))
    assert run.returncode == 1
    message = f"open {inventory_of(package_dir)}: No such file or directory"
    assert f"[E] k8s exits with error {message}\n" in run.stderr
    assert message in log_file(run).read_text()
    assert not inventory_of(package_dir).exists()
    assert_cluster_script_not_started(run, package_dir)


@pytest.mark.parametrize("keys, error, log_tail", [
    ({"BUSINESS_MASTERS": '[{"host":"h","password":"s3cret'}, "host list: ", " busMasterCfg:"),
    ({"BUSINESS_MASTERS": ONE_MASTER, "BUSINESS_NODES": '[{"host":"n","password":["s3cret"]}]'},
     "host list: ", " busNodeCfg:"),
    ({"BUSINESS_MASTERS": ONE_MASTER, "KEEPALIVEDHOST": "{s3cret}"}, "host list: ", " keepalivedHost:"),
    ({"BUSINESS_MASTERS": "null"}, "Master list is empty ", "Master list is empty  busMasterCfg:null"),
    ({"BUSINESS_MASTERS": json.dumps([{"host": "h", "username": "u", "password": "s3c\nret"}])},
     "BUSINESS_MASTERS entry 1: the password holds a line break", None),
])
def test_unusable_host_lists_leave_the_inventory_alone(run_installer, package_dir, keys, error, log_tail):
    cluster_script(package_dir, "touch ran\n")
    # The gate refuses the lists first; past it, the task refuses them on its own.
    gate = run_installer(["install", "k8s"], env=env_of(LOG_LEVEL="error", **keys))
    assert gate.returncode == 1
    assert re.search(r"^\[E\] k8s: (\w+: )?" + re.escape(error), gate.stderr, re.M), gate.stderr
    run = run_installer(["install", "k8s", "--skip-check"], env=env_of(LOG_LEVEL="error", **keys))
    assert run.returncode == 1
    assert f"[E] k8s exits with error {error}" in run.stderr
    assert inventory_of(package_dir).read_text() == OLD_INVENTORY
    assert_cluster_script_not_started(run, package_dir)
    log = log_file(run).read_text()
    assert error in log
    if log_tail:
        assert log_tail + "\n" in log
    assert "s3c" not in gate.stdout + gate.stderr + run.stdout + run.stderr + log  # passwords never shown


def test_unset_masters_skip_the_task(run_installer, package_dir):
    cluster_script(package_dir, "touch ran\n")
    run = run_installer(["install", "k8s"], env=env_of(BUSINESS_MASTERS="[]"))
    assert run.returncode == 0
    assert "[W] k8s checked failed: BUSINESS_MASTERS is not configed, k8s skip ... \n" in run.stdout
    assert "[W] k8s is skiped... \n" in run.stdout
    assert inventory_of(package_dir).read_text() == OLD_INVENTORY


def test_removed_signal_file_ends_the_task_and_leaves_the_script(run_installer, package_dir, tmp_path):
    gate = tmp_path / "gate"
    gate.touch()
    state = tmp_path / "script"
    state.mkdir()
    # The script owns no stream of the installer, so the installer's exit is seen
    # at once; it removes the signal file and then waits for the gate to go.
    cluster_script(package_dir, f"""exec >{state}/out 2>&1 </dev/null
echo $$ > {state}/pid
rm /opt/configs/signal
while [ -e {gate} ]; do sleep 0.1; done
touch {state}/finished
""")
    try:
        # The script never ends by itself: the run ending at all shows the watch ended it.
        run = run_installer(["install", "k8s"], env=env_of(BUSINESS_MASTERS=ONE_MASTER, LOG_LEVEL="error"),
                            timeout=120)
        assert run.returncode == 1, run.stderr
        assert "[E] k8s exits with error signal file is not exist\n" in run.stderr
        assert "signal file is not exist" in log_file(run).read_text()

        pid = int((state / "pid").read_text())
        assert Path(f"/proc/{pid}").exists() and not (state / "finished").exists()
    finally:
        gate.unlink()
    deadline = time.monotonic() + 10
    while not (state / "finished").exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert (state / "finished").exists()


# ---------------------------------------------------------------------------
# Debian's Ansible reads the inventory back

TRICKY = ['quote"inside', "back\\slash", "dollar$HOME", "two words", "it's", 'a"b\\c $d \'e #f']


@pytest.fixture
def ansible_inventory():
    if shutil.which("ansible-inventory") is None:
        pytest.skip("ansible-inventory is not installed")


def test_ansible_reads_back_hosts_users_and_passwords(run_installer, package_dir, tmp_path, ansible_inventory):
    masters = [{"host": f"10.0.0.{i + 1}", "username": f"user{i}", "password": pw}
               for i, pw in enumerate(TRICKY)]
    nodes = [{"Host": "10.0.1.1", "USERNAME": "root", "password": "plain"}, {"host": "10.0.1.2"}]
    keepalived = [{"host": "10.0.2.1", "username": "ka", "password": 'k"a\\'}]
    listing = tmp_path / "inventory.json"
    cluster_script(package_dir, f"ansible-inventory -i config --list > {listing}\n")
    run = run_installer(["install", "k8s"], env=env_of(
        BUSINESS_MASTERS=json.dumps(masters), BUSINESS_NODES=json.dumps(nodes),
        KEEPALIVEDHOST=json.dumps(keepalived)))
    assert run.returncode == 0, run.stderr

    inv = json.loads(listing.read_text())
    want = {
        "master": [(m["host"], m["username"], m["password"]) for m in masters],
        "node": [("10.0.1.1", "root", "plain"), ("10.0.1.2", "", "")],
        "keepalivedHost": [("10.0.2.1", "ka", 'k"a\\')],
    }
    hostvars = inv["_meta"]["hostvars"]
    for group, hosts in want.items():
        assert inv[group]["hosts"] == [h for h, _, _ in hosts]
        for host, user, password in hosts:
            assert hostvars[host] == {"ansible_ssh_user": user, "ansible_ssh_pass": password,
                                      "ansible_become_pass": password}


# Characters that are inventory structure only in other places: Ansible reads these
# entries back exactly as written.
ODD_BUT_ALLOWED = [
    {"host": "a;b", "username": "u;v", "password": "#p"},
    {"host": "a]b", "username": "u]", "password": "[p]"},
    {"host": "fe80::1", "username": "a[b", "password": "p=q"},
    {"host": "h:b", "username": "u:22", "password": "'p'x"},
    {"host": "n\u00f6de.example", "username": "\u00e9t\u00e9", "password": "p\u00a0q"},
    {"host": "node-1.example.com", "username": "user@x", "password": ";p"},
]


def test_ansible_reads_back_odd_but_allowed_entries(run_installer, package_dir, tmp_path, ansible_inventory):
    listing = tmp_path / "inventory.json"
    cluster_script(package_dir, f"ansible-inventory -i config --list > {listing}\n")
    run = run_installer(["install", "k8s"], env=env_of(
        BUSINESS_MASTERS=json.dumps(ODD_BUT_ALLOWED[:3]), BUSINESS_NODES=json.dumps(ODD_BUT_ALLOWED[3:5]),
        KEEPALIVEDHOST=json.dumps(ODD_BUT_ALLOWED[5:])))
    assert run.returncode == 0, run.stderr

    inv = json.loads(listing.read_text())
    hostvars = inv["_meta"]["hostvars"]
    for group, hosts in (("master", ODD_BUT_ALLOWED[:3]), ("node", ODD_BUT_ALLOWED[3:5]),
                         ("keepalivedHost", ODD_BUT_ALLOWED[5:])):
        assert inv[group]["hosts"] == [h["host"] for h in hosts]
        for h in hosts:
            assert hostvars[h["host"]] == {"ansible_ssh_user": h["username"], "ansible_ssh_pass": h["password"],
                                           "ansible_become_pass": h["password"]}


# What Ansible would read as something else is refused before the inventory is
# touched; the error names list, entry and field, never the value.
@pytest.mark.parametrize("key, entry, error", [
    ("BUSINESS_MASTERS", {"host": "#s3cret"}, "BUSINESS_MASTERS entry 2: the host holds a #"),
    ("BUSINESS_MASTERS", {"host": "h", "username": "s3c#ret"}, "BUSINESS_MASTERS entry 2: the username holds a #"),
    ("BUSINESS_NODES", {"host": ";s3cret"}, "BUSINESS_NODES entry 2: the host begins with ;"),
    ("BUSINESS_NODES", {"host": "s3cret[1:3]"}, "BUSINESS_NODES entry 2: the host holds a ["),
    ("BUSINESS_NODES", {"host": "h", "username": "[s3cret]"}, "BUSINESS_NODES entry 2: the username begins with ["),
    ("KEEPALIVEDHOST", {"host": "s3c=ret"}, "KEEPALIVEDHOST entry 2: the host holds an ="),
    ("KEEPALIVEDHOST", {"host": "h", "username": "s3c'ret"}, "KEEPALIVEDHOST entry 2: the username holds a quote"),
    ("KEEPALIVEDHOST", {"host": 's3c"ret'}, "KEEPALIVEDHOST entry 2: the host holds a quote"),
    ("BUSINESS_MASTERS", {"host": "s3c\\ret"}, "BUSINESS_MASTERS entry 2: the host holds a backslash"),
    ("BUSINESS_MASTERS", {"host": "s3cret:22"}, "BUSINESS_MASTERS entry 2: the host ends with a port"),
    ("BUSINESS_MASTERS", {"host": "\u00a0s3cret"}, "BUSINESS_MASTERS entry 2: the host holds white space"),
    ("BUSINESS_MASTERS", {"username": "s3cret"}, "BUSINESS_MASTERS entry 2: the host is empty"),
])
def test_entries_ansible_would_misread_are_refused(run_installer, package_dir, key, entry, error):
    cluster_script(package_dir, "touch ran\n")
    first = {"host": "10.0.0.9", "username": "root", "password": "pw"}
    keys = {"BUSINESS_MASTERS": ONE_MASTER, key: json.dumps([first, {"password": "s3cret", **entry}])}
    gate = run_installer(["install", "k8s"], env=env_of(LOG_LEVEL="error", **keys))
    assert gate.returncode == 1
    assert f"[E] k8s: {error}, which the cluster inventory cannot hold\n" in gate.stderr
    run = run_installer(["install", "k8s", "--skip-check"], env=env_of(LOG_LEVEL="error", **keys))
    assert run.returncode == 1
    assert f"[E] k8s exits with error {error}, which the cluster inventory cannot hold\n" in run.stderr
    assert inventory_of(package_dir).read_text() == OLD_INVENTORY
    assert_cluster_script_not_started(run, package_dir)
    assert "s3c" not in gate.stdout + gate.stderr + run.stdout + run.stderr + log_file(run).read_text()


# A setting written into the inventory as name=value that would add hosts or
# groups, or a format the cluster script relies on, is refused before the file
# is touched; the error names the key, never the value.
@pytest.mark.parametrize("key, value, error", [
    ("K8S_VERSION", "1.19.4\n[master]\nevil ansible_host=10.9.9.9",
     "K8S_VERSION holds a line break or another control character"),
    ("KPNETI", "eth0\n[node]\nevil", "KPNETI holds a line break or another control character"),
    ("PODCIDR", "10.20.0.0/16\r\n[master]\nevil", "PODCIDR holds a line break or another control character"),
    ("OUTPUT_PATH", "/etc/ansible/ evil=1", "OUTPUT_PATH holds white space"),
    ("DOCKER_IMAGE_PATH", "/var/lib/docker#evil", "DOCKER_IMAGE_PATH holds a #"),
    ("NTPDIF", "0\x1bevil", "NTPDIF holds a line break or another control character"),
    ("KEEPALIVEDIF", "0=evil", "KEEPALIVEDIF holds an ="),
    ("SVCCIDR", "[evil]", "SVCCIDR holds a ["),
    ("K8S_VIP", "10.0.0.1\nevil", "K8S_VIP holds a line break or another control character"),
    ("K8S_VIP", "evil.example", "K8S_VIP is not an IPv4 address"),
    ("K8S_VIP", "", "K8S_VIP is not an IPv4 address"),
    ("PODCIDR", "10.20.0.0/33", "PODCIDR is not an IPv4 range (address/prefix)"),
    ("SVCCIDR", "evil/16", "SVCCIDR is not an IPv4 range (address/prefix)"),
])
def test_settings_that_would_reshape_the_inventory_are_refused(run_installer, package_dir, key, value, error):
    cluster_script(package_dir, "touch ran\n")
    env = env_of(LOG_LEVEL="error", BUSINESS_MASTERS=ONE_MASTER, **{key: value})
    # The gate refuses the setting first; past it, the task refuses it on its own.
    gate = run_installer(["install", "k8s"], env=env)
    assert gate.returncode == 1, gate.stdout
    assert re.search(r"^\[E\] preflight: \d+ failed", gate.stderr, re.M), gate.stderr
    assert "evil" not in gate.stdout + gate.stderr
    run = run_installer(["install", "k8s", "--skip-check"], env=env)
    assert run.returncode == 1, run.stdout
    assert f"[E] k8s exits with error {error}" in run.stderr
    assert inventory_of(package_dir).read_text() == OLD_INVENTORY
    assert_cluster_script_not_started(run, package_dir)
    assert "evil" not in run.stdout + run.stderr + log_file(run).read_text()
    if key == "K8S_VERSION":
        assert "k8sVersion:" not in run.stdout


def test_plain_settings_reach_ansible_as_written(run_installer, package_dir, tmp_path, ansible_inventory):
    listing = tmp_path / "inventory.json"
    cluster_script(package_dir, f"ansible-inventory -i config --list > {listing}\n")
    settings = {"K8S_VERSION": "1.20.1", "KPNETI": "ens3", "PODCIDR": "10.30.0.0/16", "SVCCIDR": "10.31.0.0/16",
                "K8S_VIP": "10.0.0.100", "OUTPUT_PATH": "/etc/ansible-2/", "DOCKER_IMAGE_PATH": "/data/docker"}
    run = run_installer(["install", "k8s"], env=env_of(BUSINESS_MASTERS=ONE_MASTER, **settings))
    assert run.returncode == 0, run.stderr
    inv = json.loads(listing.read_text())
    # Each setting is the one entry of its own group, nothing else joins a group.
    assert inv["master"]["hosts"] == ["10.0.0.1"]
    assert "hosts" not in inv.get("node", {})
    for group, line in (("version", "k8s_version=1.20.1"), ("network_interface", "neti=ens3"),
                        ("podIp_network", "podCIDR=10.30.0.0/16"), ("vip", "k8s_vip=10.0.0.100")):
        assert inv[group]["hosts"] == [line]


def test_a_spared_script_writing_to_a_pipe_runs_to_its_end_after_the_installer(run_installer, package_dir,
                                                                                tmp_path):
    gate = tmp_path / "gate"
    state = tmp_path / "script"
    state.mkdir()
    # The script keeps the installer's streams (pipes here) and speaks only once
    # the installer has gone.
    cluster_script(package_dir, f"""echo "before the signal file goes"
rm /opt/configs/signal
until [ -e {gate} ]; do sleep 0.1; done
echo "after the installer has gone"
echo "on standard error too" >&2
touch {state}/finished
""")
    proc, finish = start_installer(run_installer, ["install", "k8s"], env=env_of(BUSINESS_MASTERS=ONE_MASTER))
    deadline = time.monotonic() + 60
    while proc.poll() is None:
        assert time.monotonic() < deadline, "the installer did not end"
        time.sleep(0.1)
    gate.touch()
    run = finish(timeout=60)
    assert run.returncode == 1, run.stdout + run.stderr
    assert "[E] k8s exits with error signal file is not exist\n" in run.stderr
    assert (state / "finished").exists(), "the script was cut short"
    assert "before the signal file goes\n" in run.stdout
    assert "after the installer has gone\n" in run.stdout
    assert "on standard error too\n" in run.stderr
    # The transcript kept what came while the run lasted, and says what it did not keep.
    records = sorted((run.pkg / "bin" / "logs" / "runs").glob("*.log"))
    text = records[-1].read_text()
    assert "before the signal file goes" in text and "after the installer has gone" not in text
    assert re.search(r"\[run\] child \d+ goes on after the run: what it writes from here on is not kept", text)
