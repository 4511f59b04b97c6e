"""Keys whose empty value would make a command wrong (an empty namespace gives
`-n --`, an empty database password makes mysql wait for one on the terminal)
fail the pre-check of the tasks that use them, naming the key, before anything
runs. Unset, they take their documented defaults."""

import pytest

MESSAGE = "{} is set but empty; unset it for its default or give it a value"


def config_file(tmp_path, text):
    path = tmp_path / "orvex.yaml"
    path.write_text(text, encoding="utf-8")
    return str(path)


# (args, environment, configuration file text or None, task, key)
CASES = [
    (["install", "mysql"], {"DB_PASSWORD": ""}, None, "mysql", "DB_PASSWORD"),
    (["install", "platform"], {}, "db_password: ~\n", "platform", "DB_PASSWORD"),
    (["install", "pemba", "--dry-run"], {"PEMBA_ENABLED": "1"}, "DB_PASSWORD:\n", "pemba", "DB_PASSWORD"),
    (["install", "tavira", "--dry-run"], {"TAVIRA_NAMESPACE": ""}, None, "tavira", "TAVIRA_NAMESPACE"),
    (["install", "tavira", "--dry-run"], {"REDIS_PASSWORD": ""}, None, "tavira", "REDIS_PASSWORD"),
    (["install", "tavira", "--dry-run"], {}, "harbor_namespace: ''\n", "tavira", "HARBOR_NAMESPACE"),
    (["install", "--mod", "harbor"], {"HARBOR_NAMESPACE": ""}, None, "harbor", "HARBOR_NAMESPACE"),
    (["install", "--mod", "redis"], {"REDIS_PASSWORD": ""}, None, "redis", "REDIS_PASSWORD"),
    (["install", "nfs"], {"TAVIRA_NAMESPACE": "", "NFS_HOST": "10.0.0.9"}, None, "nfs", "TAVIRA_NAMESPACE"),
]


@pytest.mark.parametrize("args, env, file_text, task, key", CASES,
                         ids=[f"{c[3]}-{c[4]}" + ("-file" if c[2] else "") for c in CASES])
def test_an_empty_required_key_stops_the_task_before_it_runs(run_installer, tmp_path, args, env, file_text,
                                                              task, key):
    if file_text is not None:
        args = [*args, "--config", config_file(tmp_path, file_text)]
    run = run_installer(args, env={"NO_COLOR": "1", "K8S_VIP": "192.0.2.10", **env})
    assert run.returncode == 1, run.stdout + run.stderr
    if task == "tavira":  # its components' checks are the preflight gate's to report
        assert f": {MESSAGE.format(key)}\n" in run.stderr
        assert "[E] preflight: " in run.stderr
    elif args[1] == "--mod":  # the task list: every task is checked before any runs
        assert f"[E] {task} checked failed: {MESSAGE.format(key)}\n" in run.stderr
    else:
        assert f"[W] {task} checked failed: {MESSAGE.format(key)}\n" in run.stdout
        assert f"[E] {task} exits \n" in run.stderr
    assert run.calls == [], "a tool ran"
    assert run.dry_run_lines() == []
    assert f"{task} is installed" not in run.stdout


def test_an_empty_key_in_the_task_list_fails_its_check_before_any_task_runs(run_installer):
    run = run_installer(["install"], env={"NO_COLOR": "1", "MOD": "nfs-storageclass,mysql", "NFS_HOST": "10.0.0.9",
                                          "DB_PASSWORD": ""})
    assert run.returncode == 1
    assert "[I] nfs-storageclass passed ...\n" in run.stdout
    assert f"[E] mysql checked failed: {MESSAGE.format('DB_PASSWORD')}\n" in run.stderr
    assert run.calls == [], "a tool ran"


def test_unset_keys_take_their_defaults(run_installer):
    run = run_installer(["install", "pemba", "--dry-run"], env={"NO_COLOR": "1", "PEMBA_ENABLED": "1"})
    assert run.returncode == 0, run.stderr
    assert any("-norvex-system" in line for line in run.dry_run_lines())
    # The default password waits for the replay in its owner-only file.
    assert [p.read_text() for p in run.scratch.glob("DB_PASSWORD_*.secret")] == ["Wuxbeln@5836\n"]
