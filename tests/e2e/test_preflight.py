"""An install that cannot surprise: a stray word ends the run before anything
happens, MOD is read as written, and every install first passes the checks of
`check` for its own tasks (the preflight gate) unless --skip-check says otherwise."""

import json
import re
import subprocess
import time

import pytest

from conftest import relist

VIP = "192.0.2.10"
NODES = {"tool": "kubectl", "match": r"^get nodes ",
         "stdout": "NAME STATUS ROLES AGE VERSION INTERNAL-IP\nm1 Ready master 1d v1.19.4 10.0.0.1\n"}
GATE_FAILED = ("[E] preflight: {} failed; nothing was changed (see 'orvex-installer check', "
               "or install anyway with --skip-check)\n")


def records(run):
    runs = run.pkg / "bin" / "logs" / "runs"
    return sorted(runs.glob("*.json")) if runs.exists() else []


def assert_nothing_happened(run, lock_taken=False):
    """No child tool, no link, no record, no configuration listing; the run lock
    not even taken unless `lock_taken` (the gate runs under it)."""
    assert run.calls == []
    assert not (run.upper / "usr/local/bin").exists() or not any((run.upper / "usr/local/bin").iterdir())
    assert (run.upper / "run/lock/orvex-installer.lock").exists() == lock_taken
    assert records(run) == []
    assert "Read installer configs:" not in run.stdout
    assert "is installing" not in run.stdout


@pytest.mark.parametrize("args, first, hints", [
    (["install", "tavira", "dry-run"], 'unknown argument "dry-run" for "orvex-installer install tavira"',
     ["--dry-run"]),
    (["install", "tavira", "--config=/nonexistent", "dryrun"],
     'unknown argument "dryrun" for "orvex-installer install tavira"', ["--dry-run"]),
    (["install", "pemba", "extra"], 'unknown argument "extra" for "orvex-installer install pemba"', []),
    (["install", "k8s", "--", "--dry-run"], 'unknown argument "--dry-run" for "orvex-installer install k8s"', []),
    (["install", "--", "tavira"], 'unknown argument "tavira" for "orvex-installer install"', []),
    (["install", "mysql", "skip-check"], 'unknown argument "skip-check" for "orvex-installer install mysql"',
     ["--skip-check"]),
])
def test_a_stray_word_ends_the_run_before_anything_happens(run_installer, args, first, hints):
    run = run_installer(args, env={"NO_COLOR": "1", "K8S_VIP": VIP}, rules=[NODES])
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stderr.startswith(f"Error: {first}\n")
    if hints:
        assert "\nDid you mean this?\n" + "".join(f"\t{h}\n" for h in hints) + "\n" in run.stderr
    else:
        assert "Did you mean this?" not in run.stderr
    assert f"[E] {first}\n" in run.stderr
    assert_nothing_happened(run)
    assert not run.scratch.exists()


@pytest.mark.parametrize("mod, message", [
    ("harbor,,redis", "MOD holds an empty task name at position 2"),
    ("harbor,redis,", "MOD holds an empty task name at position 3"),
    (" , redis", "MOD holds an empty task name at position 1"),
])
def test_an_empty_task_name_fails_before_any_task(run_installer, mod, message):
    for skip in ([], ["--skip-check"]):
        run = run_installer(["install", *skip], env={"NO_COLOR": "1", "K8S_VIP": VIP, "MOD": mod})
        assert run.returncode == 1, run.stdout + run.stderr
        assert f"[E] {message}\n" in run.stderr
        assert run.calls == []
        assert "is installing" not in run.stdout
        assert "resume with:" not in run.stdout


def test_blanks_around_task_names_are_trimmed(run_installer):
    run_installer.link_tools()
    run = run_installer(["install"], env={"NO_COLOR": "1", "K8S_VIP": VIP, "MOD": " redis , harbor "})
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.findall(r"^\[I\] (\S+) is installed$", run.stdout, re.M) == ["redis", "harbor"]
    # The release asked for first, as the harbor in the list is found.
    assert [c["args"][0] for c in run.all_calls if c["tool"] == "helm"] == ["status", "uninstall", "install"]


def test_a_run_that_ran_no_step_prints_no_resume_line(run_installer):
    # tavria has no runner: the manager's check stops the list before any run.
    run = run_installer(["install"], env={"NO_COLOR": "1", "K8S_VIP": VIP, "MOD": "redis,tavria"})
    assert run.returncode == 1
    assert "[E] tavria checked failed: runner not supported\n" in run.stderr
    assert "resume with:" not in run.stdout
    # One that failed in a run has something to resume.
    run = run_installer(["install"], env={"NO_COLOR": "1", "K8S_VIP": VIP, "MOD": "redis"},
                        rules=[{"tool": "kubectl", "match": "apply", "exit": 1}])
    assert run.returncode == 1
    assert "resume with: " in run.stdout


def break_file(name, how):
    def change(pkg):
        path = pkg / name
        if how == "missing":
            path.unlink()
        elif how == "directory":
            path.unlink()
            path.mkdir()
        elif how == "changed":
            path.write_bytes(path.read_bytes() + b"#\n")
    return change


def unfilled_placeholder(pkg):
    path = pkg / "data/yaml/redis.yml"
    path.write_text(path.read_text() + "# {{NO_SUCH_KEY}}\n")
    relist(pkg, ["data/yaml/redis.yml"])


def unquoted_placeholder(pkg):
    path = pkg / "data/yaml/redis.yml"
    path.write_text(path.read_text().replace('"{{REDIS_PASSWORD}}"', "{{REDIS_PASSWORD}}", 1))
    relist(pkg, ["data/yaml/redis.yml"])


# (name, command, environment, change to the package, exit, findings (error lines), preflight line)
CASES = [
    ("vip-tavira", ["install", "tavira"], {}, None, 1,
     ["tavira: K8S_VIP is empty: URL_DOMAIN would stay empty and the console's addresses would have no host"],
     GATE_FAILED.format(1)),
    ("vip-k8s", ["install", "k8s"], {"BUSINESS_MASTERS": json.dumps([{"username": "root", "password": "pw",
                                                                         "host": "10.0.0.1"}])}, None, 1,
     ["k8s: K8S_VIP is empty: k8s would write k8s_vip=192.168.1.20 into the inventory"], GATE_FAILED.format(1)),
    ("missing-file", ["install", "tavira", "--dry-run"], {"K8S_VIP": VIP},
     break_file("data/yaml/redis.yml", "missing"), 1, ["redis: data/yaml/redis.yml: is missing"], None),
    ("not-regular", ["install", "mysql"], {"K8S_VIP": VIP},
     break_file("data/yaml/db.yml", "directory"), 1,
     ["mysql: data/yaml/db.yml: is a directory, not a regular file"], None),
    ("sums-mismatch", ["install", "tavira", "--dry-run"], {"K8S_VIP": VIP},
     break_file("data/yaml/redis.yml", "changed"), 1,
     ["data/yaml/redis.yml: does not match SHA256SUMS (changed since the package was made)"], GATE_FAILED.format(1)),
    ("switch", ["install", "tavira", "--dry-run"], {"K8S_VIP": VIP, "IRLO_ENABLED": "true"}, None, 1,
     ['tavira: IRLO_ENABLED is "true": only "1" switches it on, so it counts as off'], GATE_FAILED.format(1)),
    # A password that could not reach the database pod's standard input fails
    # before the run changes anything, not at the first SQL load.
    ("db-password-line-break", ["install", "tavira", "--dry-run"], {"K8S_VIP": VIP, "DB_PASSWORD": "Db5ecret\nQ71"},
     None, 1, ["mysql: DB_PASSWORD holds a line break, which cannot be passed on standard input or written into a "
               "manifest"], None),
    ("fenra-password-line-break", ["install"], {"K8S_VIP": VIP, "MOD": "fenra", "FENRA_BUSINESS_PASSWORD": "Fenra\r5ecret"},
     None, 1, ["fenra: FENRA_BUSINESS_PASSWORD holds a line break, which cannot be passed on standard input or "
               "written into a manifest"], GATE_FAILED.format(1)),
    # Unquoted in the manifest, YAML would cut this password at its " #"; it fails
    # before anything is rendered or applied.
    ("value-cannot-stand", ["install", "tavira", "--dry-run"], {"K8S_VIP": VIP, "REDIS_PASSWORD": "pw #rest"},
     unquoted_placeholder, 1,
     ["redis: data/yaml/redis.yml:9: REDIS_PASSWORD cannot be filled in: {{REDIS_PASSWORD}} stands unquoted, where a "
      "value may hold only letters, digits, blanks and _./:@+=~%- (no \": \", no blank at either end)"],
     GATE_FAILED.format(1)),
]


@pytest.mark.parametrize("name, args, env, change, code, findings, last", CASES, ids=[c[0] for c in CASES])
def test_the_gate_stops_an_install_that_would_fail(run_installer, name, args, env, change, code, findings, last):
    if change:
        change(run_installer.pkg)
    run = run_installer(args, env={"NO_COLOR": "1", **env}, rules=[NODES])
    assert run.returncode == code, run.stdout + run.stderr
    for finding in findings:
        assert f"[E] {finding}\n" in run.stderr
    assert re.search(r"^\[E\] preflight: \d+ failed; nothing was changed", run.stderr, re.M)
    if last:
        assert run.stderr.endswith(last)
    assert_nothing_happened(run, lock_taken=True)


def test_the_inventory_is_not_touched_when_the_gate_stops_k8s(run_installer):
    inventory = run_installer.pkg / "data/business-data/ansible/config"
    before = inventory.read_bytes()
    masters = json.dumps([{"username": "root", "password": "pw", "host": "10.0.0.1"}])
    run = run_installer(["install", "k8s"], env={"NO_COLOR": "1", "BUSINESS_MASTERS": masters})
    assert run.returncode == 1
    assert inventory.read_bytes() == before


def test_the_warning_line_names_three_and_counts_the_rest(run_installer):
    pkg = run_installer.pkg
    for name, n in (("redis.yml", 2), ("db.yml", 1), ("auth.yml", 1)):
        path = pkg / "data/yaml" / name
        path.write_text(path.read_text() + "".join(f"# {{{{NO_SUCH_KEY_{i}}}}}\n" for i in range(n)))
    (pkg / "SHA256SUMS").unlink()
    run = run_installer(["install", "tavira", "--dry-run"], env={"NO_COLOR": "1", "K8S_VIP": VIP})
    assert run.returncode == 0, run.stdout + run.stderr
    line = [ln for ln in run.stdout.splitlines() if ln.startswith("[W] preflight:")]
    assert line == ["[W] preflight: 5 warnings: 1 unfilled placeholder in data/yaml/db.yml; "
                    "2 unfilled placeholders in data/yaml/redis.yml; 1 unfilled placeholder in data/yaml/auth.yml "
                    "and 1 more (see 'orvex-installer check')"], run.stdout


def test_warnings_alone_are_one_line_and_the_run_goes_on(run_installer):
    unfilled_placeholder(run_installer.pkg)
    run = run_installer(["install", "tavira", "--dry-run"], env={"NO_COLOR": "1", "K8S_VIP": VIP})
    assert run.returncode == 0, run.stdout + run.stderr
    assert ("[W] preflight: 1 warning: 1 unfilled placeholder in data/yaml/redis.yml (see 'orvex-installer check')\n"
            in run.stdout), run.stdout
    assert "NO_SUCH_KEY" not in run.stdout + run.stderr
    assert run.dry_run_lines()


def test_a_clean_gate_prints_nothing(run_installer):
    run = run_installer(["install", "tavira", "--dry-run"], env={"NO_COLOR": "1", "K8S_VIP": VIP})
    assert run.returncode == 0, run.stdout + run.stderr
    assert "preflight" not in run.stdout + run.stderr


def test_skip_check_goes_past_the_gate_and_is_recorded(run_installer):
    run = run_installer(["install", "tavira", "--dry-run", "--skip-check"], env={"NO_COLOR": "1"})
    assert run.returncode == 0, run.stdout + run.stderr
    assert "preflight" not in run.stdout + run.stderr
    # What the gate would have stopped: a console without a host.
    assert "[I] You can access http:///almon for administrator\n" in run.stdout
    [record] = records(run)
    assert json.loads(record.read_text())["skip_check"] is True
    run = run_installer(["install", "tavira", "--dry-run"], env={"NO_COLOR": "1", "K8S_VIP": VIP})
    assert json.loads(records(run)[-1].read_text())["skip_check"] is False


def test_the_gate_verifies_only_what_its_tasks_read(run_installer):
    """A changed file that no selected task reads does not stop the install;
    one it reads does."""
    # pipeline's script: not read by pemba.
    path = run_installer.pkg / "data/sql/pl.sql"
    path.write_bytes(path.read_bytes() + b"-- changed\n")
    env = {"NO_COLOR": "1", "K8S_VIP": VIP, "PEMBA_ENABLED": "1"}
    run = run_installer(["install", "pemba", "--dry-run"], env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "pl.sql" not in run.stdout + run.stderr
    run = run_installer(["install", "pipeline"], env=env)
    assert run.returncode == 1
    assert "[E] data/sql/pl.sql: does not match SHA256SUMS (changed since the package was made)\n" in run.stderr
    assert run.calls == []


def test_the_gate_verifies_the_signature_with_key(run_installer, tmp_path):
    pkg = run_installer.pkg
    key, pub = tmp_path / "vendor.key", tmp_path / "vendor.pub"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(key)], check=True)
    subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-out", str(pub)], check=True)
    env = {"NO_COLOR": "1", "K8S_VIP": VIP, "PEMBA_ENABLED": "1"}
    args = ["install", "pemba", "--dry-run", "--key", str(pub)]

    run = run_installer(args, env=env)  # no signature yet
    assert run.returncode == 1
    assert "[E] SHA256SUMS.sig: missing" in run.stderr
    assert run.calls == [] and run.dry_run_lines() == []

    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(key), "-in", str(pkg / "SHA256SUMS"),
                    "-out", str(pkg / "SHA256SUMS.sig")], check=True)
    run = run_installer(args, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.dry_run_lines()


def test_skip_check_still_verifies_a_named_key(run_installer, tmp_path):
    """--skip-check skips the checks, never the signature the operator asked for."""
    pub = tmp_path / "wrong.pub"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(tmp_path / "wrong.key")], check=True)
    subprocess.run(["openssl", "pkey", "-in", str(tmp_path / "wrong.key"), "-pubout", "-out", str(pub)], check=True)
    env = {"NO_COLOR": "1", "K8S_VIP": VIP, "PEMBA_ENABLED": "1"}
    run = run_installer(["install", "pemba", "--dry-run", "--skip-check", "--key", str(pub)], env=env)
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stderr.endswith("[E] SHA256SUMS.sig: missing\n"
                               f"[E] preflight: the package's signature was not verified with {pub}; "
                               "nothing was changed\n"), run.stderr
    assert run.calls == [] and run.dry_run_lines() == []
    assert records(run) == []


@pytest.mark.parametrize("args", [["install", "pemba", "--dry-run", "--key", ""],
                                  ["install", "pemba", "--dry-run", "--skip-check", "--key", ""],
                                  ["check", "--key", ""]], ids=["install", "skip-check", "check"])
def test_an_empty_key_is_an_error(run_installer, args):
    run = run_installer(args, env={"NO_COLOR": "1", "K8S_VIP": VIP, "PEMBA_ENABLED": "1"})
    assert run.returncode == 1, run.stdout + run.stderr
    assert "--key: an empty path names no key file" in run.stderr, run.stderr
    assert run.calls == [] and run.dry_run_lines() == []


REFUSED = "The connection to the server 127.0.0.1:6443 was refused - did you specify the right host or port?"
READYZ = r"^get --raw /readyz$"


def readyz_calls(run):
    return [c for c in run.all_calls if c["tool"] == "kubectl" and c["args"] == ["get", "--raw", "/readyz"]]


MASTERS = json.dumps([{"host": "10.0.0.1", "username": "root", "password": "pw"}])


@pytest.mark.parametrize("args, env, asked", [
    (["install", "tavira"], {}, True),
    (["install"], {"MOD": "redis,harbor"}, True),
    (["install", "tavira", "--dry-run"], {}, False),  # a dry run asks the cluster nothing
    (["install"], {"MOD": "k8s,tavira", "BUSINESS_MASTERS": MASTERS}, False),  # k8s makes the cluster first
    (["install"], {"MOD": "k8s,tavira"}, True),  # k8s skipped: no masters
    (["install", "etcd"], {}, False),  # etcd runs in docker on this host
])
def test_the_gate_asks_the_cluster_before_anything_changes(run_installer, args, env, asked):
    refused = {"tool": "kubectl", "match": READYZ, "exit": 1, "stderr": f"{REFUSED}\n"}
    run = run_installer(args, env={"NO_COLOR": "1", "K8S_VIP": VIP, **env}, rules=[refused])
    assert len(readyz_calls(run)) == (1 if asked else 0), run.all_calls
    if asked:
        assert run.returncode == 1, run.stdout + run.stderr
        assert f"[E] the cluster does not answer: {REFUSED}\n" in run.stderr
        assert "[E] preflight: 1 failed; nothing was changed" in run.stderr
        assert run.calls == [], "nothing ran"
        assert not (run.upper / "usr/local/bin/kubectl").exists(), "no link was made"


def test_check_asks_the_cluster_only_when_told(run_installer):
    env = {"NO_COLOR": "1", "K8S_VIP": VIP}
    refused = {"tool": "kubectl", "match": READYZ, "exit": 1, "stderr": f"{REFUSED}\n"}
    plain = run_installer(["check", "--mod", "tavira"], env=env, rules=[refused])
    assert plain.returncode == 0 and plain.all_calls == []
    told = run_installer(["check", "--mod", "tavira", "--cluster"], env=env, rules=[refused])
    assert told.returncode == 1
    assert f"[E] the cluster does not answer: {REFUSED}\n" in told.stderr
    answered = run_installer(["check", "--mod", "tavira", "--cluster"], env=env, rules=[])
    assert answered.returncode == 0 and len(readyz_calls(answered)) == 1


def test_a_cluster_that_does_not_answer_in_10_s_fails_the_gate(run_installer):
    hangs = {"tool": "kubectl", "match": READYZ, "delay": 60}
    start = time.monotonic()
    run = run_installer(["install", "tavira"], env={"NO_COLOR": "1", "K8S_VIP": VIP}, rules=[hangs])
    assert 10 <= time.monotonic() - start < 40
    assert run.returncode == 1
    assert "[E] the cluster does not answer: no answer within 10 s\n" in run.stderr
