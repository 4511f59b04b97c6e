"""`orvex-installer check`: the preflight over a laid-out package, in the sandbox
with the recording fakes. Every run must start no tool, leave the host overlay
empty and the package as it was."""

import hashlib
import json
import os
import pty
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import PACKAGE, REPO, SYSTEM_PATH, sandbox_command

SUMS_SCRIPT = REPO / "scripts" / "update-package-sums.sh"
DEMO_ENV = {"K8S_VIP": "192.0.2.10", "NO_COLOR": "1"}  # scripts/demo.sh's configuration


def test_sample_package_sums_are_current():
    """package/SHA256SUMS matches package/; run scripts/update-package-sums.sh when this fails."""
    res = subprocess.run(["bash", str(SUMS_SCRIPT), "--print", str(PACKAGE)],
                         capture_output=True, text=True, check=True)
    assert res.stdout == (PACKAGE / "SHA256SUMS").read_text(encoding="utf-8")


@pytest.fixture
def released(package_dir):
    """The laid-out package (the recorder as its tools) with SHA256SUMS made for it, as a release would."""
    subprocess.run(["bash", str(SUMS_SCRIPT), str(package_dir)], check=True)
    return package_dir


def tree(root):
    """Every path below `root` with the hash of the files, bin/logs aside: start-up
    makes the log directory for every command."""
    out = {}
    for p in sorted(Path(root).rglob("*")):
        rel = p.relative_to(root).as_posix()
        if rel == "bin/logs" or rel.startswith("bin/logs/"):
            continue
        out[rel] = "dir" if p.is_dir() else hashlib.sha256(p.read_bytes()).hexdigest()
    return out


def check(run_installer, pkg, args, env=None):
    before = tree(pkg)
    run = run_installer(["check", *args], env={**DEMO_ENV, **(env or {})})
    assert run.calls == [], "check started a tool"
    written = [p.relative_to(run.upper).as_posix() for p in run.upper.rglob("*")] if run.upper.exists() else []
    assert written == [], f"check wrote on the host: {written}"
    assert tree(pkg) == before, "check changed the package"
    scratch = list(run.scratch.iterdir()) if run.scratch.exists() else []
    assert scratch == [], f"check left files in its scratch directory: {scratch}"
    return run


def findings(run):
    doc = json.loads(run.stdout)  # one document and nothing else
    return doc, {(f["level"], f["task"], f["check"], f["file"], f["message"]) for f in doc["findings"]}


def test_intact_package_with_demo_configuration(run_installer, released):
    run = check(run_installer, released, ["--mod", "tavira"])
    assert run.returncode == 0, run.stderr
    assert "[E]" not in run.stderr and "[W]" not in run.stdout
    last = run.stdout.strip().splitlines()[-1]
    assert last.startswith("[I] check: 0 failed, 0 warnings, ") and last.endswith(" ms")

    run = check(run_installer, released, ["--mod", "tavira", "--output", "json"])
    assert run.returncode == 0
    res = subprocess.run(["/usr/bin/python3", "-m", "json.tool"], input=run.stdout, capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    doc, found = findings(run)
    assert doc["ok"] is True and found == set()
    listed = (released / "SHA256SUMS").read_text(encoding="utf-8").count("\n")
    assert doc["files"] >= max(listed + 1, 56) and isinstance(doc["ms"], int)


def remove(rel):
    return lambda pkg: (pkg / rel).unlink()


def make_dir(rel):
    def do(pkg):
        (pkg / rel).unlink()
        (pkg / rel).mkdir()
    return do


def flip_byte(rel):
    def do(pkg):
        data = bytearray((pkg / rel).read_bytes())
        data[0] ^= 1
        (pkg / rel).write_bytes(bytes(data))
    return do


def add_line(rel, line):
    def do(pkg):
        with open(pkg / rel, "a", encoding="utf-8") as f:
            f.write(line + "\n")
        subprocess.run(["bash", str(SUMS_SCRIPT), str(pkg)], check=True)
    return do


def drop_image(key):
    def do(pkg):
        lines = (pkg / "config" / "images.yml").read_text(encoding="utf-8").splitlines(keepends=True)
        i = lines.index(f"  - key: {key}\n")
        del lines[i:i + 2]
        (pkg / "config" / "images.yml").write_text("".join(lines), encoding="utf-8")
        subprocess.run(["bash", str(SUMS_SCRIPT), str(pkg)], check=True)
    return do


CASES = [
    ("file-removed", remove("data/yaml/redis.yml"), {}, "tavira", {
        ("fail", "redis", "file", "data/yaml/redis.yml", "is missing"),
        ("fail", "", "integrity", "data/yaml/redis.yml", "listed in SHA256SUMS but missing")}),
    ("file-made-a-directory", make_dir("data/sql/auth.sql"), {}, "tavira", {
        ("fail", "platform", "file", "data/sql/auth.sql", "is a directory, not a regular file"),
        ("fail", "", "integrity", "data/sql/auth.sql", "cannot be hashed: not a regular file")}),
    ("byte-changed", flip_byte("data/chart/harbor-helm-1.3.6.chart"), {}, "tavira", {
        ("fail", "", "integrity", "data/chart/harbor-helm-1.3.6.chart",
         "does not match SHA256SUMS (changed since the package was made)")}),
    ("unset-key", None, {"K8S_VIP": ""}, "tavira", {
        ("fail", "tavira", "config", "",
         "K8S_VIP is empty: URL_DOMAIN would stay empty and the console's addresses would have no host")}),
    ("switch-true", None, {"IRLO_ENABLED": "true"}, "tavira", {
        ("fail", "tavira", "config", "", 'IRLO_ENABLED is "true": only "1" switches it on, so it counts as off')}),
    ("unknown-placeholder", add_line("data/yaml/redis.yml", "# {{URL_DOMIAN}}"), {}, "tavira", {
        ("fail", "redis", "placeholder", "data/yaml/redis.yml",
         "{{URL_DOMIAN}} is filled by no key; nearest known key: URL_DOMAIN")}),
    # A value that no form could keep inside the SQL around it.
    ("value-cannot-stand", add_line("data/sql/meridel.sql", "SELECT {{GATEWAY_PREFIX}};"),
     {"GATEWAY_PREFIX": "1; DROP DATABASE mysql"}, "tavira", {
        ("fail", "platform", "value", "data/sql/meridel.sql",
         "GATEWAY_PREFIX cannot be filled in: {{GATEWAY_PREFIX}} stands outside any quoted string, "
         "where a value may hold only letters, digits, '_' and '.'")}),
    ("image-key-missing", drop_image("REDIS_IMAGE"), {}, "tavira", {
        ("fail", "redis", "image", "data/yaml/redis.yml", '{{REDIS_IMAGE}}: no image "REDIS_IMAGE" in config/images.yml')}),
    ("empty-db-password", None, {"DB_PASSWORD": ""}, "mysql,redis", {
        ("fail", "mysql", "precheck", "", "DB_PASSWORD is set but empty; unset it for its default or give it a value")}),
    ("empty-namespace", None, {"TAVIRA_NAMESPACE": ""}, "redis,fenra", {
        ("fail", "redis", "precheck", "",
         "TAVIRA_NAMESPACE is set but empty; unset it for its default or give it a value")}),
    ("inventory-value", None, {"KPNETI": "eth0\n[node]", "BUSINESS_MASTERS": '[{"host": "10.0.0.1"}]'}, "k8s", {
        ("fail", "k8s", "config", "",
         "KPNETI holds a line break or another control character, which the cluster inventory cannot hold")}),
    ("near-miss-task", None, {}, "tavira,harbr", {
        ("fail", "harbr", "task", "", 'no task named "harbr"; did you mean "harbor"?')}),
]


@pytest.mark.parametrize("name,breaker,env,mod,want", CASES, ids=[c[0] for c in CASES])
def test_broken_case(run_installer, released, name, breaker, env, mod, want):
    if breaker:
        breaker(released)
    run = check(run_installer, released, ["--mod", mod, "--output", "json"], env=env)
    doc, found = findings(run)
    assert found == want
    assert run.returncode == 1 and doc["ok"] is False
    # The text form names the same file or key on an error line.
    run = check(run_installer, released, ["--mod", mod], env=env)
    assert run.returncode == 1
    for level, task, chk, file, message in want:
        assert message in run.stderr
        assert file in run.stderr


def test_mod_from_environment_and_unknown_file_key(run_installer, released, tmp_path):
    cfg = tmp_path / "orvex.yaml"
    cfg.write_text("k8s_vpi: 192.0.2.10\nDB_PASSWORD: 'pa$$ S3cret'\n", encoding="utf-8")
    run = check(run_installer, released, ["--config", str(cfg), "--output", "json"], env={"MOD": "mysql"})
    doc, found = findings(run)
    assert found == {("warn", "", "config", str(cfg), 'unknown key "k8s_vpi"; did you mean K8S_VIP?')}
    assert run.returncode == 0 and doc["ok"] is True
    assert "S3cret" not in run.stdout + run.stderr


# ---------------------------------------------------------------------------
# Integrity: the package against its SHA256SUMS and the signature of the list.

BIG = "data/chart/images.tar"  # an image archive, as real packages carry
INVENTORY = "data/business-data/ansible/config"


def openssl(*args, **kw):
    return subprocess.run(["openssl", *args], capture_output=True, check=kw.get("check", True))


@pytest.fixture
def keys(tmp_path):
    """Two Ed25519 key pairs made by the openssl command: the vendor's and another one."""
    d = tmp_path / "keys"
    d.mkdir()
    for who in ("vendor", "other"):
        openssl("genpkey", "-algorithm", "ed25519", "-out", str(d / f"{who}.key"))
        openssl("pkey", "-in", str(d / f"{who}.key"), "-pubout", "-out", str(d / f"{who}.pub"))
    return d


@pytest.fixture
def big_package(released):
    """The released package with one 24 MiB archive in it, listed in SHA256SUMS."""
    data = bytes(range(256)) * (24 * 4096)
    (released / BIG).write_bytes(data)
    subprocess.run(["bash", str(SUMS_SCRIPT), str(released)], check=True)
    return released


def sign(pkg, key):
    openssl("pkeyutl", "-sign", "-rawin", "-inkey", str(key), "-in", str(pkg / "SHA256SUMS"),
            "-out", str(pkg / "SHA256SUMS.sig"))


def openssl_verifies(pkg, pub):
    return openssl("pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", str(pub), "-in", str(pkg / "SHA256SUMS"),
                   "-sigfile", str(pkg / "SHA256SUMS.sig"), check=False).returncode == 0


def change_byte_deep(pkg, keys):
    with open(pkg / BIG, "r+b") as f:
        f.seek(20 << 20)
        b = f.read(1)
        f.seek(20 << 20)
        f.write(bytes([b[0] ^ 0x20]))


def truncate_big(pkg, keys):
    os.truncate(pkg / BIG, 8 << 20)


def rewrite_inventory(pkg, keys):
    (pkg / INVENTORY).write_text("[master]\n192.0.2.10 ansible_ssh_user=root\n", encoding="utf-8")


def sign_by(who, then=None):
    def do(pkg, keys):
        sign(pkg, keys / f"{who}.key")
        if then:
            then(pkg)
    return do


def flip_signature(pkg):
    sig = bytearray((pkg / "SHA256SUMS.sig").read_bytes())
    sig[5] ^= 1
    (pkg / "SHA256SUMS.sig").write_bytes(bytes(sig))


CHANGED = "does not match SHA256SUMS (changed since the package was made)"

# name, breaker, --key of (None: no flag), exit status, findings of the integrity check
INTEGRITY_CASES = [
    ("intact", None, None, 0, set()),
    ("byte-changed-in-large-file", change_byte_deep, None, 1, {("fail", BIG, CHANGED)}),
    ("large-file-truncated", truncate_big, None, 1, {("fail", BIG, CHANGED)}),
    ("listed-file-missing", lambda p, k: (p / BIG).unlink(), None, 1,
     {("fail", BIG, "listed in SHA256SUMS but missing")}),
    ("unlisted-file", lambda p, k: (p / "data/yaml/extra.yml").write_text("x"), None, 0,
     {("warn", "data/yaml/extra.yml", "not listed in SHA256SUMS")}),
    ("no-sha256sums", lambda p, k: (p / "SHA256SUMS").unlink(), None, 0,
     {("warn", "", "no SHA256SUMS: the package's integrity was not verified")}),
    ("inventory-rewritten", rewrite_inventory, None, 0, set()),
    ("empty-sha256sums", lambda p, k: (p / "SHA256SUMS").write_text(""), None, 1,
     {("fail", "SHA256SUMS", "is empty: it lists no file")}),
    ("malformed-sha256sums", lambda p, k: (p / "SHA256SUMS").write_text("hello\n"), None, 1,
     {("fail", "SHA256SUMS", "not a checksum line")}),
    ("binary-sha256sums", lambda p, k: (p / "SHA256SUMS").write_bytes(b"\x7fELF\x00\x00\x01"), None, 1,
     {("fail", "SHA256SUMS", "is not a checksum list (it holds NUL bytes)")}),
    ("oversized-sha256sums", lambda p, k: os.truncate(p / "SHA256SUMS", (16 << 20) + 1), None, 1,
     {("fail", "SHA256SUMS", "is 16777217 bytes, over the limit of 16777216 bytes (16 MiB): not read")}),
    ("link-out-of-the-package", lambda p, k: (p / "data/yaml/passwd.yml").symlink_to("/etc/passwd"), None, 1,
     {("fail", "data/yaml/passwd.yml", "is a symbolic link that leads out of the package (to /etc/passwd)"),
      ("warn", "data/yaml/passwd.yml", "not listed in SHA256SUMS")}),
    ("signed-and-verified", sign_by("vendor"), "vendor", 0, set()),
    ("signed-no-key", sign_by("vendor"), None, 0, {("warn", "SHA256SUMS.sig", "not verified: no --key given")}),
    ("bad-signature", sign_by("vendor", flip_signature), "vendor", 1,
     {("fail", "SHA256SUMS.sig", "does not verify with {vendor}")}),
    ("signed-by-another-key", sign_by("other"), "vendor", 1,
     {("fail", "SHA256SUMS.sig", "does not verify with {vendor}")}),
    ("list-changed-after-signing", sign_by("vendor", lambda p: (p / "SHA256SUMS").write_text(
        (p / "SHA256SUMS").read_text() + "\n")), "vendor", 1,
     {("fail", "SHA256SUMS.sig", "does not verify with {vendor}")}),
    ("missing-signature-with-key", None, "vendor", 1, {("fail", "SHA256SUMS.sig", "missing")}),
    ("not-a-signature", lambda p, k: (p / "SHA256SUMS.sig").write_text("trust me\n"), "vendor", 1,
     {("fail", "SHA256SUMS.sig", "is not an Ed25519 signature")}),
]


@pytest.mark.parametrize("name,breaker,key,status,want", INTEGRITY_CASES, ids=[c[0] for c in INTEGRITY_CASES])
def test_integrity_case(run_installer, big_package, keys, name, breaker, key, status, want):
    pkg = big_package
    if breaker:
        breaker(pkg, keys)
    pub = keys / f"{key}.pub" if key else None
    if (pkg / "SHA256SUMS.sig").exists() and name != "not-a-signature":
        # openssl, verifying on its own, agrees with what check must say.
        assert openssl_verifies(pkg, keys / "vendor.pub") == (status == 0)
    args = ["--mod", "tavira"] + (["--key", str(pub)] if pub else [])
    run = check(run_installer, pkg, args + ["--output", "json"])
    doc, found = findings(run)
    want = {(lvl, file, msg.format(vendor=pub)) for lvl, file, msg in want}
    assert {(lvl, file, msg) for lvl, task, chk, file, msg in found if chk == "integrity"} == want
    assert {chk for lvl, task, chk, file, msg in found} <= {"integrity"}
    assert (run.returncode, doc["ok"]) == (status, status == 0)
    # The text form: the same findings, one line each, on the stream of their level.
    run = check(run_installer, pkg, args)
    assert run.returncode == status
    for lvl, file, msg in want:
        where = re.escape(f"{file}") + r"(?::[0-9]+)?: " if file else ""
        line = (r"\[E\] " if lvl == "fail" else r"\[W\] ") + where + re.escape(msg) + "\n"
        assert re.search(line, run.stderr if lvl == "fail" else run.stdout), (line, run.stdout, run.stderr)
    # A signature that verified is said so, and only then.
    assert (f"[I] SHA256SUMS.sig: verified with {pub}\n" in run.stdout) == (name == "signed-and-verified"), run.stdout


def test_check_is_clean_after_install_k8s(run_installer, released):
    env = {"BUSINESS_MASTERS": '[{"host":"10.0.0.1","username":"root","password":"pw"}]'}
    before = (released / INVENTORY).read_bytes()
    run = run_installer(["install", "k8s"], env={**DEMO_ENV, **env})
    assert run.returncode == 0, run.stdout + run.stderr
    assert (released / INVENTORY).read_bytes() != before  # the run did rewrite it
    run = check(run_installer, released, ["--mod", "k8s,tavira", "--output", "json"], env=env)
    doc, found = findings(run)
    assert (run.returncode, found) == (0, set())


def test_file_names_with_control_characters_are_escaped_in_text(run_installer, released):
    (released / "data" / "yaml" / "x\n[I] check: 0 failed\x1b[2J.yml").write_text("x")
    run = check(run_installer, released, ["--mod", "tavira"])
    assert "\x1b" not in run.stdout + run.stderr
    assert "[W] data/yaml/x\\n[I] check: 0 failed\\x1b[2J.yml: not listed in SHA256SUMS\n" in run.stdout
    run = check(run_installer, released, ["--mod", "tavira", "--output", "json"])
    doc, found = findings(run)
    assert ("warn", "", "integrity", "data/yaml/x\n[I] check: 0 failed\x1b[2J.yml", "not listed in SHA256SUMS") in found


def run_on_terminal(pkg, upper, args, env):
    """Runs check in the sandbox with a pty as standard output and error; returns
    (exit status, everything the terminal received)."""
    upper.mkdir(parents=True, exist_ok=True)
    leader, follower = pty.openpty()
    argv = sandbox_command([pkg / "bin" / "orvex-installer", *args], upper=upper)
    proc = subprocess.Popen(argv, env={"PATH": SYSTEM_PATH, "HOME": str(upper.parent), **env},
                            stdin=subprocess.DEVNULL, stdout=follower, stderr=follower, start_new_session=True)
    os.close(follower)
    chunks = []
    while True:
        try:
            data = os.read(leader, 65536)
        except OSError:  # EIO: the last writer closed the terminal
            break
        if not data:
            break
        chunks.append(data)
    os.close(leader)
    shutil.rmtree(f"/tmp/{proc.pid}", ignore_errors=True)
    return proc.wait(timeout=300), b"".join(chunks).decode("utf-8", "replace")


def test_progress_line_only_on_a_terminal(run_installer, released, tmp_path):
    # A sparse file: gigabytes to hash, nothing on the disk; hashing it takes
    # well over the second after which the line appears.
    with open(released / BIG, "wb") as f:
        f.truncate(4 << 30)
    subprocess.run(["bash", str(SUMS_SCRIPT), str(released)], check=True)
    status, screen = run_on_terminal(released, tmp_path / "tty-overlay", ["check", "--mod", "tavira"], DEMO_ENV)
    assert status == 0, screen
    shown = re.findall(r"\rSHA256SUMS: ([0-9.]+ \w+) of 4\.0 GiB hashed, [0-9.]+ \w+/s(?:, [0-9]+ s left)?\x1b\[K", screen)
    assert shown, screen
    # Wiped once, at the end, before the summary.
    assert screen.count("\r\x1b[K") == 1
    assert screen.index("\r\x1b[K") < screen.index("[I] check: 0 failed, 0 warnings, ")
    # Through pipes: the same lines, no progress.
    run = check(run_installer, released, ["--mod", "tavira"])
    assert run.returncode == 0
    assert "hashed" not in run.stdout + run.stderr and "\r" not in run.stdout + run.stderr


LEVEL_WARNING = ("LOG_LEVEL is \"verbose\": not a level (debug, info, warn, error, panic, fatal), so the log takes "
                 "info and above")


@pytest.mark.parametrize("level, warned", [("verbose", True), ("debug", False), ("fatal", False), (None, False)])
def test_an_unknown_log_level_is_a_warning(run_installer, level, warned):
    env = {} if level is None else {"LOG_LEVEL": level}
    run = check(run_installer, run_installer.pkg, ["--mod", "tavira"], env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert (f"[W] {LEVEL_WARNING}\n" in run.stdout) == warned, run.stdout
    if warned:
        gate = run_installer(["install", "tavira", "--dry-run"], env={**DEMO_ENV, **env})
        assert gate.returncode == 0, gate.stdout + gate.stderr
        assert "[W] preflight: 1 warning: LOG_LEVEL is \"verbose\" (see 'orvex-installer check')\n" in gate.stdout
