"""Task irlo: the host preparation (kernel setting, boot script, data
directories, Logstash configuration) seen in the sandbox's overlay, then the
log service's script and manifests through the fake kubectl."""

import re
import stat

import pytest

SYSCTL_LINE = "sysctl -p /etc/sysctl.d/tavira.conf"
COMPONENTS = ["irlo", "zookeeper", "kafka", "logstash", "elasticsearch"]


def applied(run):
    return [re.search(r"<(.+)\.yml>", s).group(1) for s in run.steps() if " apply -f " in s]


ENV = {"NO_COLOR": "1", "IRLO_ENABLED": "1"}


def test_prepares_host_then_applies_in_order(run_installer):
    upper = run_installer.link_tools()
    rc = upper / "etc" / "rc.d" / "rc.local"
    rc.parent.mkdir(parents=True)
    rc.write_text("#!/bin/bash\ntouch /var/lock/subsys/local\n")
    rc.chmod(0o644)

    run = run_installer(["install", "irlo"], env=ENV)
    assert run.returncode == 0, run.stderr
    assert "[I] install irlo\n" in run.stdout
    assert "[I] irlo is installed\n" in run.stdout

    assert (upper / "etc/sysctl.d/tavira.conf").read_text() == "vm.max_map_count=262144\n"
    assert rc.read_text() == f"#!/bin/bash\ntouch /var/lock/subsys/local\n{SYSCTL_LINE}\n"
    assert rc.stat().st_mode & 0o111 == 0o111

    for d in ("config", "logs", "data"):
        path = upper / "data" / "elasticsearch" / d
        assert path.is_dir(), d
        assert stat.S_IMODE(path.stat().st_mode) == 0o777, d
    conf = upper / "data/logstash/config/logstash.conf"
    assert conf.read_text() == (run.pkg / "data/volume/logstash_config/logstash.conf").read_text()

    assert run.steps() == [
        "sysctl -p /etc/sysctl.d/tavira.conf",
        "kubectl exec -i db-mysql-0 -norvex-system -- mysql -hmysqlhost -uroot -pWuxbeln@5836",
        *[f"kubectl apply -f <{c}.yml>" for c in COMPONENTS],
    ]
    # The script reached the client on its standard input, rendered.
    assert "{{" not in run.calls[1]["stdin"] and "tavira_irlo" in run.calls[1]["stdin"]
    for c in COMPONENTS:
        assert f"[I] {c} [OK]\n" in run.stdout


@pytest.mark.parametrize("before, after", [
    (f"#!/bin/bash\n{SYSCTL_LINE}\n", f"#!/bin/bash\n{SYSCTL_LINE}\n"),  # has the line: untouched
    (None, None),                                                    # missing: not created
])
def test_boot_script_is_left_alone(run_installer, before, after):
    upper = run_installer.link_tools()
    rc = upper / "etc" / "rc.d" / "rc.local"
    if before is not None:
        rc.parent.mkdir(parents=True)
        rc.write_text(before)
        rc.chmod(0o600)
    run = run_installer(["install", "irlo"], env=ENV)
    assert run.returncode == 0, run.stderr
    if after is None:
        assert not rc.exists()
    else:
        assert rc.read_text() == after
        assert stat.S_IMODE(rc.stat().st_mode) == 0o600  # no chmod either
    assert applied(run) == COMPONENTS


def test_second_run_adds_no_second_line_and_replaces_logstash_config(run_installer):
    upper = run_installer.link_tools()
    rc = upper / "etc/rc.d/rc.local"
    rc.parent.mkdir(parents=True)
    rc.write_text("#!/bin/bash\n")
    old = upper / "data/logstash/config"
    old.mkdir(parents=True)
    (old / "stale.conf").write_text("old\n")
    (upper / "etc/sysctl.d").mkdir(parents=True)
    (upper / "etc/sysctl.d/tavira.conf").write_text("vm.max_map_count=1\nother=2\n")

    assert run_installer(["install", "irlo"], env=ENV).returncode == 0
    # The same overlay again: the boot script has the line now.
    second = run_installer.workdir / "run1" / "overlay" / "upper"
    second.parent.mkdir(parents=True)
    upper.rename(second)
    assert run_installer(["install", "irlo"], env=ENV).returncode == 0

    assert (second / "etc/rc.d/rc.local").read_text() == f"#!/bin/bash\n{SYSCTL_LINE}\n"
    assert (second / "etc/sysctl.d/tavira.conf").read_text() == "vm.max_map_count=262144\n"
    assert sorted(p.name for p in (second / "data/logstash/config").iterdir()) == ["logstash.conf"]


def test_data_path_is_read_and_quoted(run_installer):
    upper = run_installer.link_tools()
    run = run_installer(["install", "irlo"], env={**ENV, "DATA_PATH": "/srv/log data"})
    assert run.returncode == 0, run.stderr
    base = upper / "srv" / "log data"
    for d in ("config", "logs", "data"):
        assert stat.S_IMODE((base / "elasticsearch" / d).stat().st_mode) == 0o777
    assert (base / "logstash/config/logstash.conf").is_file()
    assert not (upper / "data").exists()
    assert "mkdir -p -m 777 '/srv/log data'/elasticsearch/config" in run.stderr




# Which apply fails -> (exit status, components applied after it, lines expected).
FAILURES = {
    "zookeeper": (0, ["kafka", "logstash", "elasticsearch"],
                  ["[E] zookeeper [FAIL] error:load YAML returns code 1\n", "[I] irlo is installed\n"]),
    "elasticsearch": (0, [], ["[E] elasticsearch [FAIL] error:load YAML returns code 1\n",
                              "[I] irlo is installed\n"]),
    "irlo": (1, [], ["[E] irlo [FAIL] error:load YAML returns code 1\n",
                     "[E] irlo exits with error load YAML returns code 1\n"]),
}


@pytest.mark.parametrize("failing", FAILURES)
def test_component_failures(run_installer, failing):
    status, after, lines = FAILURES[failing]
    run_installer.link_tools()
    rule = {"tool": "kubectl", "match": rf"apply -f .*/{failing}\.yml_", "exit": 1}
    run = run_installer(["install", "irlo"], env=ENV, rules=[rule])
    assert run.returncode == status, run.stderr
    for line in lines:
        assert line in run.stdout + run.stderr
    got = applied(run)
    assert got[got.index(failing) + 1:] == after
    assert f"[I] {failing} [OK]" not in run.stdout


def test_failed_script_is_a_warning(run_installer):
    run_installer.link_tools()
    rule = {"tool": "kubectl", "match": r"^exec ", "exit": 3}
    run = run_installer(["install", "irlo"], env=ENV, rules=[rule])
    assert run.returncode == 0, run.stderr
    assert "[W] load SQL returns code 3\n" in run.stdout
    assert applied(run) == COMPONENTS


def test_failed_host_commands_do_not_stop_the_task(run_installer):
    run_installer.link_tools()
    run = run_installer(["install", "irlo"], env=ENV,
                        rules=[{"tool": "sysctl", "stderr": "sysctl: permission denied\n", "exit": 255}])
    assert run.returncode == 0, run.stderr
    assert "sysctl: permission denied" in run.stderr  # the console command's own output
    assert applied(run) == COMPONENTS


def test_dry_run_copies_into_scratch_and_keeps_live_config(run_installer):
    upper = run_installer.next_upper()
    live = upper / "data/logstash/config"
    live.mkdir(parents=True)
    (live / "live.conf").write_text("in use\n")
    run = run_installer(["install", "tavira", "--dry-run"],
                        env={**ENV, "HARBOR_ENABLED": "0", "K8S_VIP": "10.0.0.5"})
    assert run.returncode == 0, run.stderr
    assert sorted(p.name for p in live.iterdir()) == ["live.conf"]
    copy = run.scratch / "logstash/config/logstash.conf"
    assert copy.read_text() == (run.pkg / "data/volume/logstash_config/logstash.conf").read_text()
    # The host is prepared all the same; the cluster is left alone.
    assert (upper / "etc/sysctl.d/tavira.conf").is_file()
    assert (upper / "data/elasticsearch/data").is_dir()
    assert [c["tool"] for c in run.calls if c["tool"] in ("kubectl", "helm")] == []
    irlo_lines = [l for l in run.dry_run_lines() if re.search(r"/(irlo|zookeeper|kafka|logstash|elasticsearch)\.yml_", l)]
    assert [re.search(r"/([a-z]+)\.yml_", l).group(1) for l in irlo_lines] == COMPONENTS
