"""The command line, the configuration sources and the install manager, through
the real binary."""

import re

import pytest

ESC = "\x1b"


def listing(stdout):
    """KEY -> value of the configuration listing of `install`."""
    return dict(re.findall(r"^\[I\] ([A-Z0-9_]+)=(.*)$", stdout, re.M))


@pytest.mark.parametrize("args, status", [
    ([], 0),
    (["nosuch"], 1),
    (["install", "--dry-run"], 1),
    (["install", "k8s", "--bogus"], 1),
    (["--toggle"], 0),
    (["install", "--k8s_vip"], 1),          # a flag without its value
    (["--help"], 0),
    (["install", "tavira", "--help"], 0),
    (["help", "install"], 0),
    (["--version"], 0),
])
def test_exit_statuses(run_installer, args, status):
    run = run_installer(args)
    assert run.returncode == status, run.stderr
    assert "Traceback" not in run.stderr and "terminate called" not in run.stderr


def test_root_greets_in_colour(run_installer):
    run = run_installer([])
    assert run.stdout == f"{ESC}[1;42;32m[I]{ESC}[0m {ESC}[0;40;32mhello orvex{ESC}[0m\n"


@pytest.mark.parametrize("flag, env, coloured", [
    ([], {}, True),  # the tags as they always were, on every stream
    ([], {"NO_COLOR": "1"}, False),
    ([], {"CLICOLOR_FORCE": "1"}, True),
    (["--color=never"], {}, False),
    (["--color", "always"], {"NO_COLOR": "1"}, True),
    (["--color=auto"], {}, False),  # a pipe is no terminal
    (["--color=auto"], {"CLICOLOR_FORCE": "1"}, True),
    (["--color=auto"], {"CLICOLOR_FORCE": "1", "NO_COLOR": "1"}, False),
])
def test_color_follows_the_flag_and_the_environment(run_installer, flag, env, coloured):
    greeting = run_installer(flag, env=env)  # a line on standard output
    typo = run_installer(["nosuch", *flag], env=env)  # an error line on standard error
    assert greeting.returncode == 0 and typo.returncode == 1
    assert "hello orvex" in greeting.stdout and "[E]" in typo.stderr
    assert (ESC in greeting.stdout) == coloured
    assert (ESC in typo.stderr) == coloured


def test_color_auto_colours_a_terminal(run_installer):
    status, screen, _ = run_installer.on_terminal(["--color=auto"])
    assert status == 0
    assert f"{ESC}[1;42;32m[I]" in screen and "hello orvex" in screen


def test_a_bad_color_is_a_parse_error(run_installer):
    run = run_installer(["install", "tavira", "--color=pink"])
    assert run.returncode == 1
    assert "--color: pink not in {auto,always,never}" in run.stderr
    assert run.calls == []


def test_no_color_keeps_the_tags(run_installer):
    run = run_installer([], env={"NO_COLOR": "1"})
    assert run.stdout == "[I] hello orvex\n"


def test_unknown_command_and_flag_are_reported(run_installer):
    run = run_installer(["nosuch"], env={"NO_COLOR": "1"})
    assert "nosuch" in run.stderr and "[E] " in run.stderr
    run = run_installer(["install", "--dry-run"], env={"NO_COLOR": "1"})
    assert "[E] unknown flag: --dry-run" in run.stderr


def test_help_lists_every_documented_key_aligned(run_installer):
    run = run_installer(["--help"])
    lines = [l for l in run.stdout.splitlines() if re.match(r"^[A-Z0-9_]+\t", l)]
    assert len(lines) == 40
    for line in lines:
        key, tabs = re.match(r"^([A-Z0-9_]+)(\t+)", line).groups()
        # With tab stops every 8 columns every comment starts at column 40.
        assert (len(key) // 8 + len(tabs)) * 8 == 40, line
    assert run.stdout.startswith(
        "orvex-installer is a one-step installer for Zelvane container manager environment.\n"
        "Accept configs through env:\n")
    assert "orvex-installer install [application]" in run.stdout


def test_help_lists_subcommands_alphabetically(run_installer):
    run = run_installer(["install", "--help"])
    block = run.stdout.split("Available Commands:\n")[1].split("\n\n")[0]
    names = [l.split()[0] for l in block.splitlines()]
    assert names == sorted(names)
    assert set(names) == {"dunmo", "etcd", "irlo", "k8s", "mysql", "mysql-cluster", "nfs",
                          "osmer", "pemba", "pipeline", "platform", "tavira", "varro"}
    assert "--dry-run" not in run.stdout
    assert "只产生sql和yaml文件，而不实际执行" in run_installer(["install", "pemba", "-h"]).stdout


def test_help_runs_neither_config_nor_task(run_installer, tmp_path):
    cfg = tmp_path / "c.yaml"
    cfg.write_text("k8s_vip: 10.9.9.9\n")
    run = run_installer(["install", "--help", "--config", str(cfg)], env={"NO_COLOR": "1"})
    assert run.returncode == 0
    assert "Using config file:" not in run.stdout
    assert "Pre check begins" not in run.stdout


def test_install_lists_configuration_with_secrets_masked(run_installer):
    secrets = {"DB_PASSWORD": "db-SECRET-1", "REDIS_PASSWORD": "redis-SECRET-2",
               "HARBOR_ADMIN_PASSWORD": "harbor-SECRET-3", "MERIDEL_APP_SECRET": "meridel-SECRET-4",
               "VARRO_SIGNKEY": "varro-SECRET-5", "VARRO_SIGNSECRET": "varro-SECRET-6"}
    run = run_installer(["install"], env={"NO_COLOR": "1", "MOD": "nosuch", **secrets})
    values = listing(run.stdout)
    assert len(values) == 40 and "MOD" not in values
    for key, secret in secrets.items():
        assert values[key] == "******"
        assert secret not in run.stdout + run.stderr
    assert values["TAVIRA_DEFAULT_SOTRAGE_CLASS"] == "local-path-storage"
    assert values["PEMBA_ENABLED"] == "2"
    # A secret set to empty text is shown empty, not masked.
    run = run_installer(["install"], env={"NO_COLOR": "1", "MOD": "nosuch", "DB_PASSWORD": ""})
    assert listing(run.stdout)["DB_PASSWORD"] == ""


def test_mod_order_and_unknown_tasks(run_installer):
    run = run_installer(["install"], env={"NO_COLOR": "1", "MOD": "nosuch-a,nosuch-b"})
    assert run.returncode == 1
    checks = re.findall(r"^\[I\] Checking (.*) $", run.stdout, re.M)
    assert checks == ["nosuch-a"]
    assert "is installing" not in run.stdout
    assert run.stderr.endswith("[E] nosuch-a checked failed: runner not supported\n")


@pytest.mark.parametrize("mod, checked, error", [
    (",,", [], "[E] MOD holds an empty task name at position 1\n"),
    (" a , b", ["a"], "[E] a checked failed: runner not supported\n"),
])
def test_mod_names_are_trimmed_and_empty_ones_refused(run_installer, mod, checked, error):
    run = run_installer(["install"], env={"NO_COLOR": "1", "MOD": mod})
    assert run.returncode == 1
    assert re.findall(r"^\[I\] Checking (.*) $", run.stdout, re.M) == checked
    assert run.stderr.endswith(error)


def test_precedence_flag_environment_file_default(run_installer, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".orvex.yaml").write_text("K8S_VIP: 10.0.0.3\nhttp_protocol: https\nmod: nosuch\n")
    base = {"NO_COLOR": "1", "HOME": str(home)}

    run = run_installer(["install"], env=base)
    assert f"[I] Using config file:{home}/.orvex.yaml\n" in run.stdout
    values = listing(run.stdout)
    assert values["K8S_VIP"] == "10.0.0.3"         # file over default
    assert values["HTTP_PROTOCOL"] == "https"       # keys matched without regard to case
    assert values["NFS_ROOT"] == "/data"            # default

    run = run_installer(["install"], env={**base, "K8S_VIP": "10.0.0.2"})
    assert listing(run.stdout)["K8S_VIP"] == "10.0.0.2"  # environment over file

    run = run_installer(["install", "--k8s_vip", "10.0.0.1"], env={**base, "K8S_VIP": "10.0.0.2"})
    assert listing(run.stdout)["K8S_VIP"] == "10.0.0.1"  # flag over environment
    assert "[I] Checking nosuch \n" in run.stdout        # MOD from the file


def test_config_flag_names_the_file(run_installer, tmp_path):
    cfg = tmp_path / "custom.yml"
    cfg.write_text("k8s_vip: 192.0.2.7\n")
    run = run_installer(["install", "--config", str(cfg), "--mod", "nosuch"], env={"NO_COLOR": "1"})
    assert f"[I] Using config file:{cfg}\n" in run.stdout
    assert listing(run.stdout)["K8S_VIP"] == "192.0.2.7"


@pytest.mark.parametrize("value", ["a b", "$(touch /tmp/pwned)", "'\"", "x\ny", "漢字", ""])
def test_odd_flag_values_are_taken_as_text(run_installer, value):
    run = run_installer(["install", "--k8s_vip", value, "--mod", "nosuch"], env={"NO_COLOR": "1"})
    assert run.returncode == 1
    assert "runner not supported" in run.stderr
    if "\n" not in value:
        assert listing(run.stdout)["K8S_VIP"] == value
