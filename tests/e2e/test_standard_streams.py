"""The installer started with standard streams closed: each closed one is opened
on /dev/null before anything else, so no file the run opens (the run lock, the
log) takes its place and receives the console's text."""

import pytest


def closing(*fds):
    """A sandbox prefix that closes `fds` and execs the installer."""
    closes = " ".join(f"{fd}>&-" for fd in fds)
    return ["/bin/bash", "-c", f'exec "$@" {closes}', "closing"]


@pytest.mark.parametrize("fds", [(1,), (2,), (1, 2), (0, 1, 2)], ids=["out", "err", "out-err", "all"])
def test_a_run_with_closed_streams_works_and_writes_nowhere_else(run_installer, tmp_path, fds):
    lockdir = tmp_path / "lock"
    lockdir.mkdir()
    run = run_installer(["install", "tavira", "--dry-run"], env={"NO_COLOR": "1", "K8S_VIP": "192.0.2.10"},
                        prefix=closing(*fds), binds=[f"{lockdir}:/run/lock"])
    assert run.returncode == 0, run.stdout + run.stderr
    if 1 in fds:
        assert run.stdout == ""
    if 2 in fds:
        assert run.stderr == ""
    # The tools are linked and the plan is written as with open streams.
    for tool in ("kubectl", "docker", "helm"):
        assert (run.upper / "usr/local/bin" / tool).is_symlink(), tool
    assert run.dry_run_lines()
    # The lock file holds the run's process id and nothing of the console.
    assert (lockdir / "orvex-installer.lock").read_text(errors="replace").strip() == str(run.pid)
    for log in (run.pkg / "bin" / "logs").glob("*.log"):
        assert "Read installer configs" not in log.read_text(errors="replace")
    assert "[I] tavira is installed" not in (run.scratch / "dry-run.sh").read_text(errors="replace")
