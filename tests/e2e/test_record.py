"""The record of a run: the summary block, the JSON record in bin/logs/runs, and
--resume, which skips what the newest failed run of the same command installed.

The fakes' calls are laid against the record's steps by time: a call belongs to
the innermost step whose [start, start + duration] holds it. So the record, the
summary and the calls are checked against each other."""

import datetime
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import RENDERED_PATH, InstallerRunner, is_release_question, lay_out_package

VIP = "192.0.2.10"
SECRETS = {
    "DB_PASSWORD": "Db-s3cret-7781",
    "REDIS_PASSWORD": "rd-s3cret-1206",
    "HARBOR_ADMIN_PASSWORD": "Hb-s3cret-5530",
    "MERIDEL_APP_SECRET": "mr-s3cret-9043",
    "VARRO_SIGNKEY": "vk-s3cret-3318",
    "VARRO_SIGNSECRET": "vs-s3cret-6627",
}
# Every component of tavira switched on, so that each one is a step that runs.
ENV = {"NO_COLOR": "1", "K8S_VIP": VIP, "NFS_HOST": "10.0.0.9", "IRLO_ENABLED": "1", "PEMBA_ENABLED": "1",
       **SECRETS}
NODES = {"tool": "kubectl", "match": r"^get nodes ",
         "stdout": "NAME STATUS ROLES AGE VERSION INTERNAL-IP\nm1 Ready master 1d v1.19.4 10.0.0.1\n"}
COMPONENTS = ["harbor", "nfs-storageclass", "mysql", "redis", "platform", "dunmo", "osmer", "irlo", "pemba"]
SCHEMA = Path(__file__).resolve().parent / "run_record.schema.json"


def apply_of(name):
    return rf"^apply -f \S*/{re.escape(name)}\.ya?ml_\d+\.tmp$"


def fail(tool, match):
    return {"tool": tool, "match": match, "exit": 1, "stderr": f"injected failure of {tool}\n"}


# A command whose failure fails the step, for every step of `install tavira`.
FAILING = {
    "tavira": fail("kubectl", r"^get nodes "),
    "harbor": fail("helm", r"^install harbor "),
    "nfs-storageclass": fail("kubectl", apply_of("nfs-client")),
    "mysql": fail("kubectl", apply_of("db")),
    "redis": fail("kubectl", apply_of("redis")),
    "platform": fail("kubectl", apply_of("meridel")),
    "dunmo": fail("kubectl", apply_of("dunmo")),
    "osmer": fail("kubectl", apply_of("osmer")),
    "irlo": fail("kubectl", apply_of("irlo")),
    "pemba": fail("kubectl", apply_of("pemba-web")),
}


# ---------------------------------------------------------------------------
# The record and the summary, read back


def records(run):
    d = run.pkg / "bin" / "logs" / "runs"
    return sorted(d.glob("*.json")) if d.exists() else []


def newest_record(run):
    path = records(run)[-1]
    return path, json.loads(path.read_text(encoding="utf-8"))


def parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def format_duration(ms):
    tenths = ms // 100
    secs, frac = divmod(tenths, 10)
    if secs < 60:
        return f"{secs}.{frac}s"
    if secs < 3600:
        return f"{secs // 60}m{secs % 60:02d}.{frac}s"
    return f"{secs // 3600}h{secs // 60 % 60:02d}m{secs % 60:02d}.{frac}s"


def summary(run):
    """The summary block: (depth, name, outcome, duration) per step, the totals
    line, the warning (or None), the last line naming the transcript (or None) and
    what follows."""
    lines = run.stdout.splitlines()
    assert lines.count("[I] Run summary:") == 1, run.stdout
    at = lines.index("[I] Run summary:")
    steps, rest = [], lines[at + 1:]
    while rest and rest[0].startswith("[I]   "):
        m = re.fullmatch(r"\[I\]   ( *)(\S+) +(installed|skipped|failed \(not fatal\)|failed|not run) +(\S+)(  \(by the run of (\S+)\))?",
                         rest.pop(0))
        assert m, run.stdout
        steps.append((len(m.group(1)) // 2, m.group(2), m.group(3), m.group(4), m.group(6)))
    totals = rest.pop(0)
    warning = rest.pop(0) if rest and rest[0].startswith("[W] ") else None
    transcript = rest.pop(0) if rest and rest[0].startswith("[I] transcript: ") else None
    return steps, totals, warning, transcript, rest


def depth(step, steps):
    """Nesting of a step: top-level tasks 0, their components 1, and so on."""
    d, parent = 0, step["parent"]
    while parent is not None:
        d += 1
        parent = next(s["parent"] for s in steps if s["name"] == parent)
    return d


def key(step):
    return (step["parent"], step["name"])


def normalised(run, call):
    """A call as "tool args" with the run's scratch directory and rendered copies
    named alike in every run."""
    text = f"{call['tool']} " + " ".join(call["args"])
    text = RENDERED_PATH.sub(r"<\1>", text)
    return text.replace(str(run.scratch), "<scratch>")


def calls_by_step(run, rec):
    """Each call laid against the innermost step that was running when it was made."""
    spans = []
    for s in rec["steps"]:
        if s["start"] is None:
            continue
        start = parse_time(s["start"])
        spans.append((start, start + s["duration_ms"] / 1000 + 0.002, key(s)))
    owned = []
    for c in run.calls:
        holders = [sp for sp in spans if sp[0] <= c["time"] <= sp[1]]
        assert holders, f"a call outside every step: {c}\n{json.dumps(rec['steps'], indent=1)}"
        owned.append((max(holders)[2], normalised(run, c)))
    return owned


# ---------------------------------------------------------------------------
# A tiny validator for the part of JSON Schema the record's schema uses: type
# (one or a list), required, properties, additionalProperties (false or a
# schema), items, enum, pattern, minimum, minLength.

TYPES = {"object": dict, "array": list, "string": str, "boolean": bool, "null": type(None)}


def validate(value, schema, path="$"):
    types = schema.get("type")
    if types is not None:
        types = types if isinstance(types, list) else [types]
        ok = False
        for t in types:
            if t == "integer":
                ok |= isinstance(value, int) and not isinstance(value, bool)
            elif t == "number":
                ok |= isinstance(value, (int, float)) and not isinstance(value, bool)
            else:
                ok |= isinstance(value, TYPES[t])
        if not ok:
            raise AssertionError(f"{path}: {value!r} is not of type {types}")
    if "enum" in schema and value not in schema["enum"]:
        raise AssertionError(f"{path}: {value!r} not in {schema['enum']}")
    if isinstance(value, str):
        if "pattern" in schema and not re.search(schema["pattern"], value):
            raise AssertionError(f"{path}: {value!r} does not match {schema['pattern']}")
        if len(value) < schema.get("minLength", 0):
            raise AssertionError(f"{path}: {value!r} is too short")
    if isinstance(value, (int, float)) and not isinstance(value, bool) and "minimum" in schema:
        if value < schema["minimum"]:
            raise AssertionError(f"{path}: {value} < {schema['minimum']}")
    if isinstance(value, dict):
        for name in schema.get("required", []):
            if name not in value:
                raise AssertionError(f"{path}: {name} is missing")
        props = schema.get("properties", {})
        extra = schema.get("additionalProperties", True)
        for name, v in value.items():
            if name in props:
                validate(v, props[name], f"{path}.{name}")
            elif extra is False:
                raise AssertionError(f"{path}: unexpected {name}")
            elif isinstance(extra, dict):
                validate(v, extra, f"{path}.{name}")
    if isinstance(value, list) and "items" in schema:
        for i, v in enumerate(value):
            validate(v, schema["items"], f"{path}[{i}]")


def check_record(run, rec, path):
    """What every record must be: valid, owner-only, free of secrets, and in
    agreement with the summary block and with the calls."""
    validate(rec, json.loads(SCHEMA.read_text(encoding="utf-8")))
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert not list(path.parent.glob(".*.tmp"))
    text = path.read_text(encoding="utf-8")
    block = run.stdout[run.stdout.index("[I] Run summary:\n"):]
    for value in SECRETS.values():
        assert value not in text and value not in block
    assert rec["scratch"] == str(run.scratch)
    assert rec["exit_status"] == run.returncode

    steps, totals, warning, _, _ = summary(run)
    want = [(depth(s, rec["steps"]), s["name"], s["outcome"],
             "-" if s["start"] is None or s["message"].startswith("installed by the run of ")
             else format_duration(s["duration_ms"]),
             s["message"][len("installed by the run of "):] if s["message"].startswith("installed by the run of ")
             else None)
            for s in rec["steps"]]
    assert steps == want, run.stdout
    assert totals.startswith(f"[I] {len(steps)} step{'' if len(steps) == 1 else 's'}: ")
    assert totals.endswith(f"; whole run {format_duration(rec['duration_ms'])}")

    # The calls fall into steps that ran: none into a skipped, not-run or resumed one.
    owned = calls_by_step(run, rec)
    quiet = {key(s) for s in rec["steps"]
             if s["outcome"] in ("skipped", "not run") or s["message"].startswith("installed by the run of ")}
    assert not [c for c in owned if c[0] in quiet]
    return owned


# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def reference(orvex_binary, fakes_bin, sandbox_ready, tmp_path_factory):
    """A successful `install tavira` and the calls of each of its steps."""
    base = tmp_path_factory.mktemp("record-reference")
    runner = InstallerRunner(lay_out_package(base / "pkg", orvex_binary), fakes_bin, base)
    run = runner(["install", "tavira"], env=ENV, rules=[NODES], timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    path, rec = newest_record(run)
    owned = check_record(run, rec, path)
    yield runner, run, rec, owned
    runner.cleanup()


def test_a_successful_run(reference):
    runner, run, rec, owned = reference
    # The Parts' lines come first, unchanged; the block follows them.
    assert run.stdout.split("[I] Run summary:\n")[0].endswith(
        f"[I] and access http://{VIP}/ for common user\n[I] tavira is installed\n")
    assert rec["command"] == f"{run.pkg}/bin/orvex-installer install tavira"
    assert rec["tasks"] == ["tavira"]
    assert rec["identity"] == "install tavira" and rec["dry_run"] is False
    assert [(s["name"], s["parent"], s["outcome"]) for s in rec["steps"]] == \
        [("tavira", None, "installed")] + [(c, "tavira", "installed") for c in COMPONENTS]
    # Each step made calls of its own, tavira itself the cluster check first.
    assert owned[0] == (key(rec["steps"][0]), "kubectl get nodes -owide --selector=node-role.kubernetes.io/master")
    assert {k for k, _ in owned} == {key(s) for s in rec["steps"]}
    steps, totals, warning, transcript, after = summary(run)
    assert totals == f"[I] 10 steps: 10 installed; whole run {format_duration(rec['duration_ms'])}"
    assert warning is None and after == []
    assert transcript == f"[I] transcript: {newest_record(run)[0].with_suffix('.log')}"
    assert "resume with" not in run.stdout

    # A successful run leaves nothing to resume.
    again = runner(["install", "tavira", "--resume"], env=ENV, rules=[NODES])
    assert again.returncode == 1
    stem = newest_record(run)[0].stem
    assert again.stderr.splitlines()[-1] == \
        f"[E] nothing to resume: the last run of install tavira ({stem}) succeeded"
    assert again.calls == [] and "Run summary" not in again.stdout
    assert len(records(again)) == 1


@pytest.mark.parametrize("step", list(FAILING))
def test_resume_runs_exactly_what_was_not_installed(run_installer, reference, step):
    _, _, _, ref_owned = reference
    first = run_installer(["install", "tavira"], env=ENV, rules=[FAILING[step], NODES], timeout=300)
    assert first.returncode == 1, first.stdout + first.stderr
    path, rec = newest_record(first)
    check_record(first, rec, path)
    failed = {s["name"]: s["message"] for s in rec["steps"] if s["outcome"] == "failed"}
    assert list(failed) == (["tavira"] if step == "tavira" else ["tavira", step])
    # The failed step carries the error the manager printed for it.
    error = re.search(rf"^\[E\] {re.escape(step)} exits with error (.*)$", first.stderr, re.M).group(1)
    assert failed[step] == error
    if step != "tavira":
        assert failed["tavira"] == "the run ended with exit status 1 while this step ran"
    # The resume command is the failure's very last line, after the block.
    assert first.stdout.splitlines()[-1] == \
        f"[I] resume with: {first.pkg}/bin/orvex-installer install tavira --resume"

    second = run_installer(["install", "tavira", "--resume"], env=ENV, rules=[NODES], timeout=300)
    assert second.returncode == 0, second.stdout + second.stderr
    installed = {key(s) for s in rec["steps"] if s["outcome"] == "installed"}
    want = [call for k, call in ref_owned if k not in installed]
    assert [normalised(second, c) for c in second.calls] == want
    # The registry's release is asked for only when the resume would install it again.
    asked = any(is_release_question(c) for c in second.all_calls)
    assert asked == ("harbor" not in {name for parent, name in installed}), second.calls[:2]
    for parent, name in sorted(installed, key=str):
        assert f"[I] {name} was installed by the run of {path.stem}, skipping\n" in second.stdout

    path2, rec2 = newest_record(second)
    check_record(second, rec2, path2)
    assert rec2["resumed_from"] == path.stem
    assert {key(s) for s in rec2["steps"] if s["outcome"] == "installed"} == {key(s) for s in rec2["steps"]}
    if step in ("dunmo", "osmer", "pemba"):
        # Done when: no second uninstall of the registry.
        assert not second.calls_of("helm")


def test_a_changed_key_stops_the_resume_before_anything(run_installer):
    first = run_installer(["install", "tavira"], env=ENV, rules=[FAILING["dunmo"], NODES], timeout=300)
    assert first.returncode == 1
    stem = newest_record(first)[0].stem
    env = {**ENV, "REDIS_PASSWORD": "rd-changed-4410", "TAVIRA_NAMESPACE": "other-system"}
    second = run_installer(["install", "tavira", "--resume"], env=env, rules=[NODES])
    assert second.returncode == 1
    assert second.calls == []
    assert second.stderr.splitlines()[-1] == \
        f"[E] cannot resume the run of {stem}: configuration changed since: REDIS_PASSWORD, TAVIRA_NAMESPACE"
    assert "rd-changed-4410" not in second.stdout + second.stderr
    assert "tavira is installing" not in second.stdout and "Run summary" not in second.stdout
    assert len(records(second)) == 1, "a refused resume keeps no record"


def test_no_record_no_resume(run_installer):
    run = run_installer(["install", "mysql", "--resume"], env=ENV)
    assert run.returncode == 1 and run.calls == []
    assert run.stderr.splitlines()[-1] == "[E] nothing to resume: no run of install mysql is recorded"


def test_durations_follow_the_clock(run_installer):
    slow = {"tool": "kubectl", "match": apply_of("redis"), "delay": 2}
    run = run_installer(["install", "tavira"], env=ENV, rules=[slow, NODES], timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    path, rec = newest_record(run)
    check_record(run, rec, path)
    steps = {s["name"]: s for s in rec["steps"]}
    assert 2000 <= steps["redis"]["duration_ms"] < 30000
    # On the fakes' own clock, redis's span holds the slow call and its 2 s sleep.
    slow_at = next(c["time"] for c in run.calls if c.get("rule") == 0)
    redis_start = parse_time(steps["redis"]["start"])
    assert redis_start <= slow_at
    assert redis_start + steps["redis"]["duration_ms"] / 1000 >= slow_at + 2.0 - 0.002
    # A task's time holds its components' times; the run's holds the task's.
    assert steps["tavira"]["duration_ms"] >= sum(s["duration_ms"] for n, s in steps.items() if n != "tavira")
    assert rec["duration_ms"] >= steps["tavira"]["duration_ms"]
    line = next(l for l in run.stdout.splitlines() if re.match(r"\[I\]     redis ", l))
    assert re.search(r" ([2-9])\.\ds$", line), line


def test_non_fatal_failures_close_the_block(run_installer):
    rules = [fail("kubectl", apply_of("osmer-alarm")), fail("kubectl", apply_of("zookeeper")), NODES]
    run = run_installer(["install", "tavira"], env=ENV, rules=rules, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    path, rec = newest_record(run)
    check_record(run, rec, path)
    nonfatal = [(s["name"], s["parent"], s["message"]) for s in rec["steps"] if s["outcome"] == "failed (not fatal)"]
    assert nonfatal == [("osmer-alarm", "osmer", "load YAML returns code 1"),
                        ("zookeeper", "irlo", "load YAML returns code 1")]
    steps, totals, warning, transcript, after = summary(run)
    assert (2, "osmer-alarm", "failed (not fatal)") == steps[8][:3]
    assert warning == "[W] installed with 2 non-fatal failures: osmer-alarm, zookeeper"
    assert transcript == f"[I] transcript: {path.with_suffix('.log')}" and after == []


def test_install_task_list_masks_secret_flags(run_installer):
    masters = json.dumps([{"username": "root", "password": "Bm-s3cret-0407", "host": "10.0.0.1"}])
    run_installer.link_tools()
    args = ["install", "--mod", "redis,dunmo", "--business_masters", masters]
    first = run_installer(args, env=ENV, rules=[FAILING["dunmo"]])
    assert first.returncode == 1
    path, rec = newest_record(first)
    check_record(first, rec, path)
    assert rec["tasks"] == ["redis", "dunmo"] and rec["identity"] == "install"
    assert rec["command"] == f"{first.pkg}/bin/orvex-installer install --mod redis,dunmo --business_masters ******"
    assert first.stdout.splitlines()[-1] == \
        f"[I] resume with: {first.pkg}/bin/orvex-installer install --mod redis,dunmo --business_masters ****** --resume"
    assert "Bm-s3cret-0407" not in path.read_text() + first.stdout

    # The same flags resume: redis is skipped, dunmo runs.
    run_installer.link_tools()
    second = run_installer([*args, "--resume"], env=ENV)
    assert second.returncode == 0, second.stdout + second.stderr
    assert f"[I] redis was installed by the run of {path.stem}, skipping\n" in second.stdout
    assert [c for c in second.calls if "redis" in " ".join(c["args"])] == []
    assert any("dunmo" in " ".join(c["args"]) for c in second.calls)


def test_records_are_pruned_to_the_newest_fifty(run_installer):
    runs = run_installer.pkg / "bin" / "logs" / "runs"
    runs.mkdir(parents=True, mode=0o700)
    for i in range(55):
        (runs / f"20200101T0000{i // 60:02d}.{i % 60:03d}Z-{1000 + i}.json").write_text("{}")
    (runs / "keep-me.txt").write_text("not a record")
    run = run_installer(["install", "varro"], env=ENV)
    assert run.returncode == 0
    names = sorted(p.name for p in runs.glob("*.json"))
    assert len(names) == 50
    assert names[-1].endswith(f"-{run.pid}.json")
    assert "20200101T000000.000Z-1000.json" not in names
    assert (runs / "keep-me.txt").exists()


# A record is trusted only as the installer writes it: a record or a records
# directory another user owns, or one open to others' writes, is refused; a
# planted record that says every step was installed skips nothing.
NOBODY = 65534


def plant_all_installed(runs, stem):
    """A newer copy of record `stem` claiming every step installed; returns its path."""
    rec = json.loads((runs / f"{stem}.json").read_text(encoding="utf-8"))
    for s in rec["steps"]:
        s["outcome"] = "installed"
    rec["exit_status"] = 1
    later = runs / f"29991231T235959.999Z-{stem.rsplit('-', 1)[1]}.json"
    later.write_text(json.dumps(rec), encoding="utf-8")
    later.chmod(0o600)
    return later


@pytest.mark.parametrize("how", ["record-of-another-user", "record-open-to-others", "directory-of-another-user",
                                 "directory-open-to-others"])
def test_a_planted_record_is_refused(run_installer, how):
    first = run_installer(["install", "--mod", "redis"], env=ENV, rules=[FAILING["redis"]])
    assert first.returncode == 1
    runs = first.pkg / "bin" / "logs" / "runs"
    planted = plant_all_installed(runs, newest_record(first)[0].stem)
    refused = planted
    if how == "record-of-another-user":
        os.chown(planted, NOBODY, NOBODY)
        why = "is owned by another user"
    elif how == "record-open-to-others":
        planted.chmod(0o666)
        why = "is writable by group or others"
    elif how == "directory-of-another-user":
        os.chown(runs, NOBODY, NOBODY)
        refused, why = runs, "is owned by another user"
    else:
        runs.chmod(0o777)
        refused, why = runs, "is writable by group or others"
    second = run_installer(["install", "--mod", "redis", "--resume"], env=ENV)
    assert second.returncode == 1
    assert second.calls == []
    assert "[E] cannot resume: " in second.stderr
    assert f"{refused} {why}\n" in second.stderr
    assert "was installed by the run of" not in second.stdout


# ---------------------------------------------------------------------------
# Configuration digests under the host's key, and scratch folders pruned with
# their records


def digest_message(salt, key, value):
    return salt.encode() + b"\0" + key.encode() + b"\0" + value.encode()


def test_digests_are_hmacs_under_a_host_key_that_stays_on_the_host(run_installer, tmp_path):
    run = run_installer(["install", "varro"], env=ENV)
    assert run.returncode == 0, run.stderr
    runs = run.pkg / "bin" / "logs" / "runs"
    key_file = runs / ".digest-key"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600 and key_file.stat().st_uid == os.geteuid()
    key = key_file.read_bytes()
    assert len(key) == 32
    path, rec = newest_record(run)
    assert rec["config"]["scheme"] == "hmac-sha256"
    assert key.hex() not in path.read_text() and "digest-key" not in path.read_text()

    # openssl, an independent implementation, agrees on the digests of known values.
    salt = rec["config"]["salt"]
    for name, value in (("K8S_VIP", VIP), ("DB_PASSWORD", SECRETS["DB_PASSWORD"]), ("URL_DOMAIN", "")):
        message = tmp_path / "message"
        message.write_bytes(digest_message(salt, name, value))
        res = subprocess.run(["openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", f"hexkey:{key.hex()}",
                              "-r", str(message)], capture_output=True, text=True, check=True)
        assert rec["config"]["digests"][name] == res.stdout.split()[0], name
        # Without the key, the salted value alone does not give the digest.
        assert rec["config"]["digests"][name] != hashlib.sha256(digest_message(salt, name, value)).hexdigest()

    again = run_installer(["install", "varro"], env=ENV)
    assert again.returncode == 0
    assert key_file.read_bytes() == key, "the key is made once"


def test_pruned_records_take_their_scratch_folders_with_them(run_installer):
    runs = run_installer.pkg / "bin" / "logs" / "runs"
    runs.mkdir(parents=True, mode=0o700)
    base = 10 ** 9 + os.getpid() * 100  # above any pid_max: no process has these ids
    made = []

    def scratch(i, mode=0o700, owner=None):
        d = Path(f"/tmp/{base + i}")
        d.mkdir(mode=mode)
        d.chmod(mode)
        (d / "dry-run.sh").write_text("secret\n")
        if owner is not None:
            os.chown(d, owner, owner)
        made.append(d)
        return str(d)

    outside = run_installer.pkg.parent / "not-scratch"
    outside.mkdir()
    (outside / "keep").write_text("x")
    link = Path(f"/tmp/{base + 99}")
    link.symlink_to(outside)
    made.append(link)
    try:
        special = {1: scratch(1, mode=0o755), 2: scratch(2, owner=65534), 3: str(outside), 4: str(link),
                   5: "/tmp/../etc"}
        for i in range(55):
            record = runs / f"20200101T0000{i // 60:02d}.{i % 60:03d}Z-{base + i}.json"
            record.write_text(json.dumps({"scratch": special[i] if i in special else scratch(i)}))
            record.chmod(0o600)
        run = run_installer(["install", "varro"], env=ENV)
        assert run.returncode == 0
        kept = sorted(p.name for p in runs.glob("*.json"))
        assert len(kept) == 50
        # The six oldest records went; of their folders, only those the installer made.
        assert not Path(f"/tmp/{base}").exists(), "the oldest record's folder stayed"
        assert Path(f"/tmp/{base + 1}").exists(), "open to others: not of the installer's layout"
        assert Path(f"/tmp/{base + 2}").exists(), "another user's"
        assert (outside / "keep").exists() and link.is_symlink()
        for i in range(6, 55):
            assert Path(f"/tmp/{base + i}").is_dir(), f"a kept record's folder went: {i}"
    finally:
        for d in made:
            if d.is_symlink():
                d.unlink()
            else:
                shutil.rmtree(d, ignore_errors=True)


def test_the_record_keeps_the_effective_configuration_and_its_sources(run_installer, tmp_path):
    cfg = tmp_path / "c.yaml"
    cfg.write_text("url_domain: console.example\nredis_password: rd-from-file-4410\nk8s_vip: 10.9.9.9\n")
    run = run_installer(["install", "tavira", "--dry-run", "--config", str(cfg), "--hostname", "h1.example"],
                        env={"NO_COLOR": "1", "K8S_VIP": VIP, "DB_PASSWORD": "db-from-env-7731"})
    assert run.returncode == 0, run.stdout + run.stderr
    path, rec = newest_record(run)
    validate(rec, json.loads(SCHEMA.read_text(encoding="utf-8")))
    effective = rec["effective_config"]
    assert effective["HOSTNAME"] == {"value": "h1.example", "from": "flag"}
    assert effective["K8S_VIP"] == {"value": VIP, "from": "environment"}, "the environment wins over the file"
    assert effective["URL_DOMAIN"] == {"value": "console.example", "from": "file"}
    assert effective["REDIS_PASSWORD"] == {"value": "******", "from": "file"}
    assert effective["DB_PASSWORD"] == {"value": "******", "from": "environment"}
    assert effective["DATA_PATH"]["from"] == "default"
    text = path.read_text()
    assert "rd-from-file-4410" not in text and "db-from-env-7731" not in text
