"""The bash completion script, loaded into a real bash."""

import shlex
import subprocess

import pytest


@pytest.fixture
def script(run_installer):
    run = run_installer(["completion", "bash"])
    assert run.returncode == 0, run.stderr
    assert run.stdout.rstrip().endswith("complete -F _orvex_installer orvex-installer")
    return run.stdout


def complete(script, line):
    """What bash offers for `line`, whose last word is the one being completed."""
    words = line.split(" ")
    prog = (f"{script}\nCOMP_WORDS=({' '.join(shlex.quote(w) for w in words)}); COMP_CWORD={len(words) - 1}\n"
            "_orvex_installer; printf '%s\\n' \"${COMPREPLY[@]}\"")
    res = subprocess.run(["bash", "--norc", "-c", prog], capture_output=True, text=True, timeout=30)
    assert res.returncode == 0, res.stderr
    return sorted(filter(None, res.stdout.split("\n")))


@pytest.mark.parametrize("line, offered", [
    ("orvex-installer ins", ["install"]),
    ("orvex-installer install ta", ["tavira"]),
    ("orvex-installer install tavira --d", ["--dry-run"]),
    ("orvex-installer --config x install ta", ["tavira"]),
    ("orvex-installer install mysql", ["mysql", "mysql-cluster"]),
    ("orvex-installer install k8s --business_", ["--business_masters", "--business_nodes"]),
    ("orvex-installer install k8s --dry", []),
    ("orvex-installer install --mod nfs", ["nfs", "nfs-storageclass"]),
    ("orvex-installer install --mod k8s,ta", ["k8s,tavira"]),
    ("orvex-installer completion b", ["bash"]),
    ("orvex-installer status --output ", ["json", "text"]),
    ("orvex-installer check --output j", ["json"]),
    ("orvex-installer install --color a", ["always", "auto"]),
])
def test_completions(script, line, offered):
    assert complete(script, line) == offered


@pytest.mark.parametrize("line", [
    "orvex-installer check --key {d}/ve",
    "orvex-installer install tavira --config {d}/ve",
    "orvex-installer support-bundle --output {d}/ve",
])
def test_file_flags_complete_file_names(script, tmp_path, line):
    (tmp_path / "vendor.pub").write_text("key")
    (tmp_path / "other.pub").write_text("key")
    assert complete(script, line.format(d=tmp_path)) == [f"{tmp_path}/vendor.pub"]
