"""The command line never does other than what was asked: help forms, typos at
each level, flags before and after the command, task lists with unknown names,
configuration files that cannot be used, oversized values, no litter in /tmp,
and one install at a time."""

import functools
import os
import re
import stat
import time
from pathlib import Path

import pytest

from conftest import communicate, read_calls, start_sharing_lock

PLAIN = {"NO_COLOR": "1"}
HELP_TOPICS = ["install", "k8s", "tavira", "dunmo"]


def nothing_ran(run):
    """No outside command, no link, no rendered file, no scratch directory left."""
    assert run.calls == [], run.calls
    assert not (run.upper / "usr" / "local" / "bin").exists()
    assert not run.scratch.exists(), list(run.scratch.iterdir())
    assert "is installing" not in run.stdout and "Read installer configs" not in run.stdout


def test_help_forms(run_installer):
    root_help = run_installer(["--help"]).stdout
    assert run_installer(["help"]).stdout == root_help
    for path in (["install"], ["install", "k8s"], ["install", "pemba"]):
        run = run_installer(["help", *path])
        assert run.returncode == 0
        assert run.stdout == run_installer([*path, "--help"]).stdout
        assert f"orvex-installer {' '.join(path)} [flags]" in run.stdout
    run = run_installer(["help", "nosuch"])
    assert run.returncode == 0
    assert run.stdout == 'Unknown help topic ["nosuch"]\n' + root_help
    own = run_installer(["help", "help"]).stdout
    flag_rows = own.split("\nFlags:\n")[1].split("\nGlobal Flags:\n")[0].strip().splitlines()
    assert flag_rows and all(re.match(r"^-", row.strip()) for row in flag_rows), own
    # The flags of every command come last, in a block of their own.
    assert own.endswith("\nGlobal Flags:\n      --color string   colour the console's tags: auto (terminals only), "
                        "always or never\n"), own


@pytest.mark.parametrize("args, first", [
    (["instal"], 'Error: unknown command "instal" for "orvex-installer"'),
    (["install", "tavria"], 'Error: unknown command "tavria" for "orvex-installer install"'),
    (["install", "tavria", "--dry-run"], 'Error: unknown command "tavria" for "orvex-installer install"'),
    (["install", "--bogus", "tavira"], "Error: unknown flag: --bogus"),
    (["install", "tavira", "--bogus"], "Error: unknown flag: --bogus"),
    (["install", "--dry-run", "k8s"], "Error: unknown flag: --dry-run"),
    (["install", "k8s", "--dry-run"], "Error: unknown flag: --dry-run"),
    (["install", "--dry-run"], "Error: unknown flag: --dry-run"),
    (["install", "--mod=tavira", "tavira"], "Error: unknown flag: --mod"),
    (["--toggle", "install"], "Error: unknown flag: --toggle"),
    (["install", "--k8s_vip"], "Error: flag needs an argument: --k8s_vip"),
])
def test_typos_and_unknown_flags_start_nothing(run_installer, args, first):
    run = run_installer(args, env=PLAIN)
    assert run.returncode == 1
    assert run.stderr.splitlines()[0] == first
    assert f"[E] {first.removeprefix('Error: ')}\n" in run.stderr
    assert re.search(r"^Run 'orvex-installer.* --help' for usage\.$", run.stderr, re.M)
    nothing_ran(run)


def test_a_misspelt_command_gets_suggestions(run_installer):
    run = run_installer(["install", "tavria"], env=PLAIN)
    assert run.stderr.startswith('Error: unknown command "tavria" for "orvex-installer install"\n\n'
                                 "Did you mean this?\n\ttavira\n\n"
                                 "Run 'orvex-installer install --help' for usage.\n")


# Under the parser's own report, hint lines: the flag the operator may have meant,
# and the commands that take the flag as written.
@pytest.mark.parametrize("args, hints", [
    (["install", "tavira", "--dryrun"], ["did you mean --dry-run?"]),
    (["status", "--outptu", "json"], ["did you mean --output?"]),
    (["install", "--dry-run"], ["--dry-run is a flag of orvex-installer uninstall, orvex-installer install tavira, "
                                "orvex-installer install pemba"]),
    (["install", "--bogus"], []),
])
def test_an_unknown_flag_is_followed_by_what_was_meant(run_installer, args, hints):
    run = run_installer(args, env=PLAIN)
    assert run.returncode == 1
    flag = next(a for a in args if a.startswith("--"))
    assert run.stderr.endswith(f"[E] unknown flag: {flag}\n" + "".join(f"[E]   {h}\n" for h in hints)), run.stderr
    nothing_ran(run)


def test_flags_before_the_command_belong_to_it(run_installer):
    before = run_installer(["install", "--dry-run", "tavira"], env={**PLAIN, "K8S_VIP": "192.0.2.10"})
    after = run_installer(["install", "tavira", "--dry-run"], env={**PLAIN, "K8S_VIP": "192.0.2.10"})
    for run in (before, after):
        assert run.returncode == 0, run.stderr
        assert not [c for c in run.calls if c["tool"] in ("kubectl", "helm")], "a dry run applies nothing"
        assert any(" apply -f " in line for line in run.dry_run_lines())
    assert len(before.dry_run_lines()) == len(after.dry_run_lines())

def test_a_key_flag_before_the_command_sets_its_key(run_installer, tmp_path):
    seen = tmp_path / "vip"
    run_installer.link_tools()
    run = run_installer(["install", "--k8s_vip", "198.51.100.7", "dunmo"], env=PLAIN,
                        rules=[{"tool": "kubectl", "match": "apply", "run": f'echo "$K8S_VIP" > {seen}'}])
    assert run.returncode == 0, run.stderr
    assert seen.read_text() == "198.51.100.7\n"


@pytest.mark.parametrize("args", [
    ["install", "tavira", "--k8s_vip", "198.51.100.7", "--dry-run"],
    ["install", "--k8s_vip", "198.51.100.7", "tavira", "--dry-run"],
    ["install", "--k8s_vip=198.51.100.7", "--mod", "nosuch"],
])
def test_install_key_flags_work_before_and_after_the_task(run_installer, args):
    run = run_installer(args, env={**PLAIN, "K8S_VIP": "192.0.2.99", "HARBOR_ENABLED": "1"})
    assert "unknown flag" not in run.stderr, run.stderr
    if "tavira" in args:
        assert run.returncode == 0, run.stdout + run.stderr
        assert 'ip: "198.51.100.7"' in run.rendered("osmer-alert-callback.yml")
    else:
        assert "[I] K8S_VIP=198.51.100.7\n" in run.stdout, run.stdout + run.stderr


@pytest.mark.parametrize("topic", ["install", "install tavira", "install mysql"])
def test_help_lists_the_key_flags_where_they_work(run_installer, topic):
    text = run_installer(["help", *topic.split()], env=PLAIN).stdout
    for flag in ("--k8s_vip", "--hostname", "--business_masters"):
        assert flag in text, (topic, text)
    assert ("--mod" in text) == (topic == "install"), text


@pytest.mark.parametrize("mod, error", [
    ("redis,tavria", "tavria checked failed: runner not supported\n"),
    ("redis,,tavira", "MOD holds an empty task name at position 2\n"),
    ("redis,tavira,", "MOD holds an empty task name at position 3\n"),
])
def test_task_lists_with_unknown_or_empty_names_apply_nothing(run_installer, mod, error):
    run = run_installer(["install"], env={**PLAIN, "MOD": mod})
    assert run.returncode == 1
    assert run.calls == []
    assert "is installing" not in run.stdout
    assert f"[E] {error}" in run.stderr


def test_a_near_miss_task_name_is_named(run_installer):
    run = run_installer(["install"], env={**PLAIN, "MOD": "redis, tavria"})
    assert "[E] tavria checked failed: runner not supported\n" in run.stderr
    assert '[W] did you mean "tavira"?\n' in run.stdout


@pytest.mark.parametrize("content, reason", [
    ("k8s_vip: [unclosed\n", r"line \d+, column \d+: .+"),
    ("just a string\n", "not a mapping of keys to values"),
    ("\x00\x01binary", "not a text file"),
])
def test_a_named_config_file_that_cannot_be_used_ends_the_run(run_installer, tmp_path, content, reason):
    cfg = tmp_path / "bad.yaml"
    cfg.write_bytes(content.encode())
    run = run_installer(["install", "--config", str(cfg), "--mod", "redis"], env=PLAIN)
    assert run.returncode == 1
    assert re.search(rf"^\[E\] config file {re.escape(str(cfg))} not read: {reason}$", run.stderr, re.M), run.stderr
    assert "unclosed" not in run.stderr.split("not read:")[1] or content.startswith("k8s_vip")
    nothing_ran(run)


def test_a_named_config_file_that_is_missing_or_a_directory_ends_the_run(run_installer, tmp_path):
    for path, reason in ((tmp_path / "missing.yaml", "no such file or directory"), (tmp_path, "is a directory")):
        run = run_installer(["install", "--config", str(path), "--mod", "redis"], env=PLAIN)
        assert run.returncode == 1
        assert f"[E] config file {path} not read: {reason}\n" in run.stderr
        nothing_ran(run)


def test_a_fifo_as_config_file_does_not_hang(run_installer, tmp_path):
    fifo = tmp_path / "fifo.yaml"
    os.mkfifo(fifo)
    run = run_installer(["install", "--config", str(fifo), "--mod", "redis"], env=PLAIN, timeout=30)
    assert run.returncode == 1
    assert f"[E] config file {fifo} not read: not a regular file\n" in run.stderr


# A broken default file would leave the run on the documented defaults, its
# passwords among them: check fails on it, and every install ends before it starts.
@pytest.mark.parametrize("args,verdict", [
    (["install"], "[E] preflight: 1 failed; nothing was changed"),
    (["install", "--skip-check"], "[E] preflight: the configuration file was not read; nothing was changed"),
    (["install", "tavira", "--dry-run"], "[E] preflight: 1 failed; nothing was changed"),
    (["check"], "check: 1 failed"),
])
def test_a_default_config_file_that_cannot_be_read_fails_check_and_the_gate(run_installer, tmp_path, args, verdict):
    home = tmp_path / "home"
    home.mkdir()
    (home / ".orvex.yaml").write_text("db_password: S3cret-Prod\nk8s_vip: [10.0.0.1\n")
    run = run_installer(args, env={**PLAIN, "HOME": str(home), "MOD": "redis", "K8S_VIP": "10.0.0.7"})
    out = run.stdout + run.stderr
    assert run.returncode == 1, out
    assert re.search(rf"^\[W\] config file {home}/.orvex.yaml not read: line \d+, column \d+: ", run.stdout, re.M)
    assert re.search(rf"^\[E\] {home}/.orvex.yaml: not read: line \d+, column \d+: .*; fix it, or move it away "
                     "to use the environment and defaults$", run.stderr, re.M), out
    assert verdict in out
    assert "10.0.0.1" not in out and "S3cret-Prod" not in out, "never a value"
    assert "Read installer configs:" not in out, "nothing ran"


def test_a_missing_default_config_file_is_silent(run_installer, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    run = run_installer(["check", "--mod", "redis"], env={**PLAIN, "HOME": str(home), "K8S_VIP": "10.0.0.7"})
    assert run.returncode == 0, run.stdout + run.stderr
    assert ".orvex.yaml" not in run.stdout + run.stderr


def test_unknown_and_near_miss_keys_are_named(run_installer, tmp_path):
    cfg = tmp_path / "c.yaml"
    cfg.write_text("k8s_vipp: 10.0.0.1\nharbor_enabeld: '1'\nwholly_unknown: x\nk8s_vip: 10.0.0.9\n")
    run = run_installer(["install", "--config", str(cfg), "--mod", "nosuch"], env=PLAIN)
    assert f"[W] config file {cfg}: unknown key k8s_vipp (did you mean K8S_VIP?)\n" in run.stdout
    assert f"[W] config file {cfg}: unknown key harbor_enabeld (did you mean HARBOR_ENABLED?)\n" in run.stdout
    assert f"[W] config file {cfg}: unknown key wholly_unknown\n" in run.stdout
    assert "[I] K8S_VIP=10.0.0.9\n" in run.stdout


def test_values_over_64_kib_are_refused_from_every_source(run_installer, tmp_path):
    big = "x" * (64 * 1024 + 1)
    cfg = tmp_path / "big.yaml"
    cfg.write_text(f"url_domain: {big}\n")
    for args, env, key in (
        (["install", "--mod", "redis"], {"TAVIRA_NAMESPACE": big}, "TAVIRA_NAMESPACE"),
        (["install", "--k8s_vip", big, "--mod", "redis"], {}, "K8S_VIP"),
        (["install", "--config", str(cfg), "--mod", "redis"], {}, "URL_DOMAIN"),
    ):
        run = run_installer(args, env={**PLAIN, **env})
        assert run.returncode == 1
        assert f"[E] {key} is 65537 bytes long; a setting may hold at most 65536\n" in run.stderr
        assert "Argument list too long" not in run.stderr
        nothing_ran(run)
    ok = run_installer(["install", "--mod", "nosuch"], env={**PLAIN, "URL_DOMAIN": "x" * 65536})
    assert "bytes long" not in ok.stderr


@pytest.mark.parametrize("args", [["--version"], ["--help"], ["help"], ["install", "tavria"], ["nosuch"]])
def test_no_litter_in_tmp(run_installer, args):
    # Process ids come round again: a folder an earlier process of that id left
    # is not this run's litter.
    before = {p.name for p in Path("/tmp").iterdir() if p.name.isdigit()}
    run = run_installer(args)
    assert not run.scratch.exists() or run.scratch.name in before


def test_a_dry_run_keeps_its_scratch_directory(run_installer):
    run = run_installer(["install", "tavira", "--dry-run"], env={"K8S_VIP": "192.0.2.10"})
    assert run.returncode == 0
    assert (run.scratch / "dry-run.sh").exists()


def test_one_install_at_a_time(package_dir, fakes_bin, sandbox_ready, tmp_path):
    """Two runs that share /run/lock: the second exits at once naming the first."""
    lockdir = tmp_path / "lock"
    lockdir.mkdir()
    rules = tmp_path / "rules.json"
    rules.write_text('[{"tool": "kubectl", "delay": 30}]')

    start = functools.partial(start_sharing_lock, package_dir, fakes_bin, tmp_path, lockdir, rules)

    first = start(0, ["install", "tavira"])
    try:
        deadline = time.monotonic() + 30
        while not (tmp_path / "calls0.jsonl").exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert (lockdir / "orvex-installer.lock").read_text().strip() == str(first.pid)
        for args in (["install", "k8s"], ["install", "pemba", "--dry-run"], ["install"]):
            second = start(1, args)
            out, err = communicate(second, 30)
            assert second.returncode == 1
            assert f"[E] another orvex-installer is running (pid {first.pid})\n" in err
            assert "Read installer configs" not in out and "Using config file" not in out
            assert read_calls(tmp_path / "calls1.jsonl") == []
        for args in (["--help"], ["help"], ["--version"]):
            run = start(2, args)
            communicate(run, 30)
            assert run.returncode == 0, "help and the version take no lock"
    finally:
        os.killpg(first.pid, 9)
        first.communicate()
    # The lock dies with its holder.
    again = start(3, ["install", "pemba"])
    communicate(again, 60)
    assert again.returncode == 0


# /run/lock is open to every user: a lock file planted there under another
# owner, or as a second name of some other file, is refused, named, and left as
# it was.
@pytest.mark.parametrize("how", ["hard-link", "other-owner"])
def test_a_planted_lock_file_is_refused(run_installer, tmp_path, how):
    lockdir = tmp_path / "lock"
    lockdir.mkdir()
    lockdir.chmod(0o1777)
    lock = lockdir / "orvex-installer.lock"
    precious = lockdir / "precious"
    precious.write_text("not a lock\n")
    if how == "hard-link":
        os.link(precious, lock)
        why = "has 2 names (hard links)"
    else:
        lock.write_text("not a lock\n")
        os.chown(lock, 65534, 65534)
        why = "is not owned by root"
    run = run_installer(["install", "pemba", "--dry-run"], env={**PLAIN, "PEMBA_ENABLED": "1"},
                        binds=[f"{lockdir}:/run/lock"])
    assert run.returncode == 1
    assert f"[E] run lock /run/lock/orvex-installer.lock {why}; remove it if no install runs\n" in run.stderr
    assert lock.read_text() == "not a lock\n"
    nothing_ran(run)


def run_over_an_earlier_scratch(run_installer, args, env):
    """Runs the installer with /tmp/<its pid> holding an earlier dry run's files and
    secret, as when process ids come round. The plant becomes the installer (same
    process id). When another test's run of that id still keeps its directory in
    the shared /tmp, the plant runs nothing and is tried again, with a new id."""
    taken = 97
    plant = ["bash", "-c", f'[ ! -e /tmp/$$ ] || exit {taken}; mkdir -m 0700 /tmp/$$ '
             '&& echo earlier > /tmp/$$/DB_PASSWORD_1.secret && echo "kubectl earlier" > /tmp/$$/dry-run.sh '
             '&& exec "$@"', "plant"]
    for _ in range(10):
        run = run_installer(args, env=env, prefix=plant)
        if run.returncode != taken:
            return run
        run_installer.scratches.remove(run.scratch)  # the other test's, which it cleans up itself
    pytest.fail("no free process id in ten tries")


def test_a_scratch_directory_of_an_earlier_process_is_moved_aside(run_installer):
    env = {"K8S_VIP": "192.0.2.10", "NO_COLOR": "1"}
    clean = run_installer(["install", "tavira", "--dry-run"], env=env)
    run = run_over_an_earlier_scratch(run_installer, ["install", "tavira", "--dry-run"], env)
    assert run.returncode == 0, run.stderr
    # One line added, last (the harness keeps it apart); the run's own lines are
    # those of a run without it.
    moved = re.fullmatch(rf"\[W\] scratch directory {re.escape(str(run.scratch))} was left by an earlier process: "
                         rf"moved to ({re.escape(str(run.scratch))}\.stale-\S+)", run.stale_warning)
    assert moved, run.stale_warning
    stale = Path(moved[1])
    assert len(run.stdout.splitlines()) == len(clean.stdout.splitlines())
    assert (stale / "DB_PASSWORD_1.secret").read_text() == "earlier\n"
    assert stat.S_IMODE(stale.stat().st_mode) == 0o700
    # Nothing of the earlier run is mixed into this one's.
    assert "kubectl earlier" not in (run.scratch / "dry-run.sh").read_text()
    secrets = {p.read_text() for p in run.scratch.glob("DB_PASSWORD_*.secret")}
    assert secrets == {"Wuxbeln@5836\n"}


def test_the_moved_scratch_warning_follows_help_text(run_installer):
    # Help goes out through a buffer; the warning, said at the way out, still comes
    # after all of it.
    help_text = run_installer(["install", "--help"]).stdout
    for env in ({"NO_COLOR": "1"}, {"CLICOLOR_FORCE": "1"}):
        run = run_over_an_earlier_scratch(run_installer, ["install", "--help"], env)
        assert run.returncode == 0, run.stderr
        assert run.stdout.startswith(help_text), run.stdout
        # Without colour the harness keeps the warning apart, as the last line.
        after = run.stdout[len(help_text):] + run.stale_warning
        assert f"scratch directory /tmp/{run.pid} was left by an earlier process" in after, after
