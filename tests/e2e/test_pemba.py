"""Task pemba: the tool links in the sandbox's /usr/local/bin, then the script
and the two manifests through the fake kubectl, or into dry-run.sh."""

import pytest

from conftest import PEMBA_DRY_RUN

ENV = {"NO_COLOR": "1", "PEMBA_ENABLED": "1"}
TOOLS = ("kubectl", "docker", "helm")


def steps(run):
    """The kubectl calls' arguments, rendered paths shown as <template name>."""
    return [s.removeprefix("kubectl ") for s in run.steps() if s.startswith("kubectl ")]


def assert_linked(run, upper):
    for tool in TOOLS:
        link = upper / "usr/local/bin" / tool
        assert link.is_symlink(), tool
        assert link.readlink() == run.pkg / "data" / "bin" / tool


def test_links_then_loads_script_and_manifests(run_installer):
    upper = run_installer.next_upper()
    run = run_installer(["install", "pemba"], env=ENV)
    assert run.returncode == 0, run.stderr
    assert "[I] install pemba\n" in run.stdout and "[I] pemba is installed\n" in run.stdout
    assert_linked(run, upper)
    for tool in TOOLS:
        assert f"bash -c ln -sf {run.pkg}/data/bin/{tool} /usr/local/bin/{tool}\n" in run.stderr
    # The linked kubectl is the one that ran.
    assert steps(run) == [
        "exec -i db-mysql-0 -norvex-system -- mysql -hmysqlhost -uroot -pWuxbeln@5836",
        "apply -f <pemba.yml>",
        "apply -f <pemba-web.yml>",
    ]
    assert "pemba" in run.calls_of("kubectl")[0]["stdin"]


def test_one_map_renders_all_three_files(run_installer):
    run = run_installer(["install", "pemba"], env={**ENV, "TAVIRA_NAMESPACE": "tv-ns"})
    assert run.returncode == 0, run.stderr
    for name in ("pemba.sql", "pemba.yml", "pemba-web.yml"):
        text = next(run.scratch.glob(f"{name}_*.tmp")).read_text()
        assert "{{" not in text, name
    assert "-ntv-ns" in steps(run)[0]


def test_existing_regular_file_is_replaced_by_the_link(run_installer):
    upper = run_installer.next_upper()
    bindir = upper / "usr/local/bin"
    bindir.mkdir(parents=True)
    (bindir / "helm").write_text("#!/bin/sh\necho old helm\n")
    run = run_installer(["install", "pemba"], env=ENV)
    assert run.returncode == 0, run.stderr
    assert_linked(run, upper)


def test_dry_run_links_and_records(run_installer):
    upper = run_installer.next_upper()
    run = run_installer(["install", "pemba", "--dry-run"], env=ENV)
    assert run.returncode == 0, run.stderr
    assert_linked(run, upper)
    assert run.calls == []
    assert run.dry_run_steps() == PEMBA_DRY_RUN
    for name in ("SQL", "Yaml"):
        assert f"[W] Dry-run enabled...{name} stored in {run.scratch}/" in run.stdout




# Failing call -> (exit status, warnings, kubectl calls made).
FAILURES = {
    r"^exec ": (0, ["[W] load SQL returns code 1\n"], 3),
    r"apply -f .*/pemba\.yml_": (0, ["[W] load YAML returns code 1\n"], 3),
    r"apply -f .*/pemba-web\.yml_": (1, [], 3),
}


@pytest.mark.parametrize("match", FAILURES)
def test_only_the_last_manifest_decides(run_installer, match):
    status, warnings, calls = FAILURES[match]
    run = run_installer(["install", "pemba"], env=ENV,
                        rules=[{"tool": "kubectl", "match": match, "exit": 1}])
    assert run.returncode == status, run.stderr
    assert len(run.calls_of("kubectl")) == calls
    assert run.stdout.count("[W] load ") == len(warnings)
    for w in warnings:
        assert w in run.stdout
    if status:
        assert "[E] pemba exits with error load YAML returns code 1\n" in run.stderr
    else:
        assert "[I] pemba is installed\n" in run.stdout
