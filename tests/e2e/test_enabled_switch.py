"""Tasks that install only when their switch is exactly "1": any other value,
or none, skips the task with a warning and leaves the host alone."""

import pytest

# (task, switch, values that skip it)
SWITCHES = [
    ("irlo", "IRLO_ENABLED", [None, "0", "yes", " 1"]),
    ("pemba", "PEMBA_ENABLED", [None, "2", "01", " 1", "true", ""]),
]

# What either task would make on the host when it runs.
HOST_PATHS = ("etc/sysctl.d", "data", "usr/local/bin/kubectl")


@pytest.mark.parametrize("task, switch, value",
                         [(task, switch, v) for task, switch, values in SWITCHES for v in values])
def test_skipped_unless_switched_on(run_installer, task, switch, value):
    upper = run_installer.next_upper()
    env = {"NO_COLOR": "1"}
    if value is not None:
        env[switch] = value
    run = run_installer(["install", task], env=env)
    assert run.returncode == 0, run.stderr
    assert f"[W] {task} checked failed: {switch} not configured, {task} install skip\n" in run.stdout
    assert f"[W] {task} is skiped... \n" in run.stdout
    assert run.calls == []
    for path in HOST_PATHS:
        assert not (upper / path).exists(), path
