"""A dry run is a plan that tells the truth: its script holds every command of the
live run that changes the cluster, in order, and `bash dry-run.sh` makes exactly
the live run's calls; the script says what made it and passes bash -n and
shellcheck."""

import re
import shutil
import subprocess

import pytest
import yaml

VIP = "192.0.2.10"
NODES = {"tool": "kubectl", "match": r"^get nodes ",
         "stdout": "NAME STATUS ROLES AGE VERSION INTERNAL-IP\nm1 Ready master 1d v1.19.4 10.0.0.1\n"}
SCRATCH = re.compile(r"/tmp/\d+/")


def cluster_changes(calls):
    """The calls that change the cluster, each as its tool and arguments with the
    scratch directory's paths made alike: kubectl apply, create, patch, exec with
    a script on standard input or a registration; helm install and uninstall."""
    out = []
    for c in calls:
        args = c["args"]
        verb = next((a for a in args if not a.startswith("-")), "")
        if c["tool"] == "kubectl":
            changes = verb in ("apply", "create", "patch") or (
                verb == "exec" and (c.get("stdin") is not None or "bin/addcluster" in args))
        else:
            changes = c["tool"] == "helm" and verb in ("install", "uninstall")
        if changes:
            shown = [re.sub(r"_\d+\.tmp$", ".tmp", SCRATCH.sub("/tmp/<pid>/", a)) for a in args]
            out.append(f"{c['tool']} " + " ".join(shown))
    return out


def replay(run_installer, dry):
    """Runs the dry run's script with bash in a new sandbox whose /usr/local/bin
    holds the package's tools, as the dry run left them."""
    run_installer.link_tools()
    return run_installer([str(dry.scratch / "dry-run.sh")], program=["/bin/bash"])


ALL_ON = {"NO_COLOR": "1", "K8S_VIP": VIP, "NFS_HOST": "192.0.2.20", "IRLO_ENABLED": "1", "PEMBA_ENABLED": "1"}


@pytest.mark.parametrize("args, env", [
    (["install", "tavira"], ALL_ON),
    (["install", "tavira"], {**ALL_ON, "MYSQL_CLUSTER_ENABLED": "1", "HARBOR_ENABLED": "0"}),
    (["install", "pemba"], {"NO_COLOR": "1", "K8S_VIP": VIP, "PEMBA_ENABLED": "1"}),
], ids=["every-component", "mysql-cluster-no-registry", "pemba"])
def test_the_script_replays_the_live_runs_cluster_calls(run_installer, args, env):
    live = run_installer(args, env=env, rules=[NODES], timeout=300)
    assert live.returncode == 0, live.stdout + live.stderr
    dry = run_installer([*args, "--dry-run"], env=env)
    assert dry.returncode == 0, dry.stdout + dry.stderr
    # The dry run asked the cluster nothing.
    assert not dry.calls_of("kubectl") and not dry.calls_of("helm")

    again = replay(run_installer, dry)
    assert again.returncode == 0, again.stdout + again.stderr
    want = cluster_changes(live.calls)
    assert want, live.calls
    assert cluster_changes(again.calls) == want
    assert len(dry.dry_run_lines()) == len(want)
    assert f"[I] dry run: the cluster was not changed; {len(want)} commands are in {dry.scratch}/dry-run.sh" \
        in dry.stdout


def test_the_script_says_what_made_it_and_passes_the_linters(run_installer):
    env = {**ALL_ON, "DB_PASSWORD": "pa$$ 'word"}
    run = run_installer(["install", "tavira", "--dry-run"], env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    script = run.scratch / "dry-run.sh"
    head = script.read_text().splitlines()[:4]
    assert head[0] == "#!/usr/bin/env bash"
    assert re.fullmatch(r"# \S+/bin/orvex-installer install tavira --dry-run", head[1]), head
    assert re.fullmatch(r"# written by that dry run at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z; "
                        r"nothing in it has been run", head[2]), head
    assert head[3] == f"# replay with: bash {script}"
    assert oct(script.stat().st_mode & 0o777) == "0o600"

    assert subprocess.run(["bash", "-n", str(script)], capture_output=True).returncode == 0
    if shutil.which("shellcheck") is None:
        pytest.skip("shellcheck is not installed (scripts/setup-deps.sh test)")
    lint = subprocess.run(["shellcheck", "-s", "bash", str(script)], capture_output=True, text=True)
    assert lint.returncode == 0, lint.stdout


# Quotes, backslashes, line breaks and comment marks in configuration values are
# data in every file the run renders: YAML reads each value back exactly, and the
# SQL scripts carry it inside their strings.
def test_values_with_syntax_in_them_stay_data(run_installer):
    values = {"REDIS_PASSWORD": 'r"e\\dis#1 \'x\'', "HARBOR_EXTERNAL_URL": "https://reg.example/a\"b\nc: d",
              "GATEWAY_PREFIX": "http://gw.example/x'); DROP DATABASE tavira_auth; -- "}
    run = run_installer(["install", "tavira", "--dry-run"], env={"NO_COLOR": "1", "K8S_VIP": VIP, **values})
    assert run.returncode == 0, run.stdout + run.stderr
    strings = set()

    def collect(node):
        if isinstance(node, dict):
            for v in node.values():
                collect(v)
        elif isinstance(node, list):
            for v in node:
                collect(v)
        elif isinstance(node, str):
            strings.add(node)

    for path in run.scratch.glob("*.tmp"):
        if ".sql_" not in path.name:
            for doc in yaml.safe_load_all(path.read_text()):
                collect(doc)
    assert values["REDIS_PASSWORD"] in strings
    assert values["HARBOR_EXTERNAL_URL"] in strings
    assert values["GATEWAY_PREFIX"] in strings
    assert "('default', 'http://gw.example/x''); DROP DATABASE tavira_auth; -- ', '100001')" in run.rendered(
        "meridel.sql")
