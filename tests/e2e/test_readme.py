"""The README's quick start, command by command as it stands there, on the sample
package in the sandbox: the README cannot drift from the program."""

import re
import shlex
import subprocess

from conftest import REPO
from test_status import NODES, cluster_rules, lists_for, newest_record

SUMS_SCRIPT = REPO / "scripts" / "update-package-sums.sh"


def quick_start():
    text = (REPO / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^    \$ (.+)$", section, re.M)


def test_the_quick_start_runs_as_written(run_installer, tmp_path):
    pkg = run_installer.pkg
    # A vendor's release: sums over the package, signed with the vendor's key.
    subprocess.run(["bash", str(SUMS_SCRIPT), str(pkg)], check=True)
    key, pub = tmp_path / "vendor.key", tmp_path / "vendor.pub"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(key)], check=True)
    subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-out", str(pub)], check=True)
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(key), "-in", str(pkg / "SHA256SUMS"),
                    "-out", str(pkg / "SHA256SUMS.sig")], check=True)

    commands = quick_start()
    runs = []
    exported = {"NO_COLOR": "1"}
    for line in commands:
        words = shlex.split(line)
        if words[0] == "export":
            exported.update(w.split("=", 1) for w in words[1:])
            continue
        env = dict(exported)
        while "=" in words[0]:
            name, value = words.pop(0).split("=", 1)
            env[name] = value
        assert words.pop(0) == "bin/orvex-installer", line
        args = [str(pub) if w == "vendor.pub" else w for w in words]
        rules = [NODES]  # the fake cluster has a master
        if args[0] == "status":
            _, rec = newest_record(pkg)
            rules = cluster_rules(tmp_path, lists_for(rec))
        run_installer.link_tools()  # each run has a host of its own; this one has the links made
        run = run_installer(args, env=env, rules=rules, timeout=300)
        # A plan of a first install has something to create: exit 2.
        assert run.returncode == (2 if args[0] == "plan" else 0), (line, run.stdout + run.stderr)
        runs.append(run)
    assert len(runs) == 5, commands
    check, dry, plan, live, status = runs
    assert re.search(r"^plan: \d+ to create, ", plan.stdout, re.M), plan.stdout
    assert not [c for c in plan.all_calls if c["args"][:1] in (["apply"], ["install"], ["exec"])], "a plan changed the cluster"
    assert f"[I] SHA256SUMS.sig: verified with {pub}\n" in check.stdout, check.stdout
    assert "[I] dry run: the cluster was not changed;" in dry.stdout, dry.stdout
    assert not [c for c in dry.calls if c["tool"] in ("kubectl", "helm")], "the dry run changed the cluster"
    assert "[I] tavira is installed\n" in live.stdout, live.stdout
    assert status.stdout.startswith("COMPONENT"), status.stdout
