"""Tasks nfs and nfs-storageclass: the firewall, the server and client
manifests and what each one is rendered with."""

import re

import pytest
import yaml

from conftest import relist

ENV = {"NO_COLOR": "1"}
PROBE = "\n# probe: [{{NFS_HOST}}] [{{NFS_ROOT}}] [{{TAVIRA_APP_RELEASE_VERSION}}] [{{NFS_SERVER_IMAGE}}]\n"


def client_env(run):
    docs = list(yaml.safe_load_all(run.rendered("nfs-client.yml")))
    deploy = next(d for d in docs if d and d["kind"] == "Deployment")
    container = deploy["spec"]["template"]["spec"]["containers"][0]
    return {e["name"]: e["value"] for e in container["env"]}


NFS_STEPS = [
    "firewall-cmd --zone=public --add-port=2049/tcp --permanent",
    "firewall-cmd --reload",
    "kubectl apply -f <nfs-server.yml>",
    "kubectl apply -f <nfs-client.yml>",
]


def test_nfs_opens_port_then_server_then_client(run_installer):
    run_installer.link_tools()
    with open(run_installer.pkg / "data/yaml/nfs-server.yml", "a") as f:
        f.write(PROBE)
    relist(run_installer.pkg, ["data/yaml/nfs-server.yml"])
    run = run_installer(["install", "nfs"], env={**ENV, "NFS_HOST": "10.0.0.9"})
    assert run.returncode == 0, run.stderr
    assert run.steps() == NFS_STEPS
    assert "[I] NFS server running in 2049 \n" in run.stdout
    assert "[I] nfs is installed\n" in run.stdout

    # The server sees no configuration, only the applier's own keys.
    probe = run.rendered("nfs-server.yml").splitlines()[-1]
    assert re.fullmatch(r"# probe: \[\{\{NFS_HOST\}\}\] \[\{\{NFS_ROOT\}\}\] \[1\.3\.0\] \[\S+/nfs[^\]]*\]", probe), probe
    env = client_env(run)
    assert (env["NFS_SERVER"], env["NFS_PATH"]) == ("10.0.0.9", "/data")


def test_nfs_without_host_still_applies_client(run_installer):
    run_installer.link_tools()
    # The gate stops a client without a server; past it, the task's own way is kept.
    run = run_installer(["install", "nfs", "--skip-check"], env={**ENV, "NFS_ROOT": "/export"})
    assert run.returncode == 0, run.stderr
    assert run.steps() == NFS_STEPS
    env = client_env(run)
    assert (env["NFS_SERVER"], env["NFS_PATH"]) == ("", "/export")


def test_nfs_firewall_failure_is_ignored(run_installer):
    run_installer.link_tools()
    rule = {"tool": "firewall-cmd", "stdout": "FirewallD is not running\n", "exit": 252}
    run = run_installer(["install", "nfs", "--skip-check"], env=ENV, rules=[rule])
    assert run.returncode == 0, run.stderr
    assert run.steps() == NFS_STEPS
    assert "FirewallD is not running" not in run.stdout + run.stderr


@pytest.mark.parametrize("nth, applies, message", [(1, 1, False), (2, 2, True)])
def test_nfs_manifest_failures(run_installer, nth, applies, message):
    run_installer.link_tools()
    rule = {"tool": "kubectl", "match": "^apply ", "nth": nth, "exit": 1}
    run = run_installer(["install", "nfs", "--skip-check"], env=ENV, rules=[rule])
    assert run.returncode == 1
    assert "[E] nfs exits with error load YAML returns code 1\n" in run.stderr
    assert len(run.calls_of("kubectl")) == applies
    assert ("NFS server running in 2049" in run.stdout) == message


def test_storageclass_applies_client_only(run_installer):
    run_installer.link_tools()
    run = run_installer(["install", "--skip-check"], env={**ENV, "MOD": "nfs-storageclass", "NFS_HOST": " "})
    assert run.returncode == 0, run.stderr
    assert "[I] nfs-storageclass passed ...\n" in run.stdout
    assert run.steps() == ["kubectl apply -f <nfs-client.yml>"]
    assert client_env(run)["NFS_SERVER"] == " "


@pytest.mark.parametrize("env", [{}, {"NFS_HOST": ""}])
def test_storageclass_skipped_without_host(run_installer, env):
    run_installer.link_tools()
    run = run_installer(["install"], env={**ENV, "MOD": "nfs-storageclass", **env})
    assert run.returncode == 0, run.stderr
    assert ("[W] checked nfs-storageclass and got message: "
            "NFS_HOST not configured, nfs-storageClass install skip\n") in run.stdout
    assert "[I] nfs-storageclass is skipped\n" in run.stdout
    assert run.calls == []


def test_storageclass_client_failure_fails(run_installer):
    run_installer.link_tools()
    run = run_installer(["install"], env={**ENV, "MOD": "nfs-storageclass", "NFS_HOST": "10.0.0.9"},
                        rules=[{"tool": "kubectl", "match": "^apply ", "exit": 1}])
    assert run.returncode == 1
    assert "[E] nfs-storageclass exits with error load YAML returns code 1\n" in run.stderr
