"""`orvex-installer check`: the preflight over a laid-out package, in the sandbox
with the recording fakes. Every run must start no tool, leave the host overlay
empty and the package as it was."""

import hashlib
import json
import subprocess
from pathlib import Path

import pytest

from conftest import PACKAGE, REPO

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
    assert doc["files"] >= 57 and isinstance(doc["ms"], int)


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
