"""The release archive of scripts/make-release.sh: its members, its checksums,
the program in it, its bytes on a second run, and the demo's dry run from the
unpacked package.

Building the Release program takes minutes, so these tests use an archive made
earlier: ORVEX_RELEASE_DIR names the OUT_DIR that make-release.sh wrote it to
(scripts/test.sh sets it). Without it they are skipped.
"""

import os
import platform
import re
import subprocess
import tarfile
from pathlib import Path

import pytest

from conftest import PACKAGE, REPO, InstallerRunner
from test_tavira import ENV, expected_dry_run

VERSION = re.search(r"^project\(orvex-installer VERSION ([0-9.]+)[ )]",
                    (REPO / "CMakeLists.txt").read_text(encoding="utf-8"), re.M)[1]
NAME = f"orvex-installer-{VERSION}-linux-{platform.machine()}"
INVENTORY = "data/business-data/ansible/config"  # the k8s task rewrites it: never listed
EXECUTABLES = {"bin/orvex-installer", "data/bin/kubectl", "data/bin/docker", "data/bin/helm",
               "data/business-data/ansible/k8s-install.sh"}


@pytest.fixture(scope="module")
def archive():
    out = os.environ.get("ORVEX_RELEASE_DIR")
    if not out:
        pytest.skip("ORVEX_RELEASE_DIR is not set: run scripts/make-release.sh OUT_DIR and set it to OUT_DIR")
    path = Path(out).resolve() / f"{NAME}.tar.gz"
    assert path.is_file(), f"no {path.name} in {out}: {sorted(os.listdir(out))}"
    return path


@pytest.fixture(scope="module")
def members(archive):
    with tarfile.open(archive, "r:gz") as tar:
        return tar.getmembers()


@pytest.fixture(scope="module")
def unpacked(archive, tmp_path_factory):
    """The package unpacked far from the clone; returns its root directory."""
    dest = tmp_path_factory.mktemp("unpacked") / "opt" / "site"
    dest.mkdir(parents=True)
    subprocess.run(["tar", "-xzf", str(archive), "-C", str(dest)], check=True)
    return dest / NAME


def package_files():
    """The sample package's files, relative to package/, but its own SHA256SUMS."""
    files = {p.relative_to(PACKAGE).as_posix() for p in PACKAGE.rglob("*") if p.is_file()}
    return files - {"SHA256SUMS"}


def last_commit_time():
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    res = subprocess.run(["git", "-C", str(REPO), "log", "-1", "--format=%ct"],
                         capture_output=True, text=True, check=True)
    return int(res.stdout)


def test_archive_holds_the_package_with_the_program_in_bin(members, unpacked):
    names = [m.name for m in members]
    assert names[0] == NAME and all(n.startswith(NAME + "/") for n in names[1:]), names[:3]
    files = {m.name[len(NAME) + 1:] for m in members if m.isfile()}
    assert files == package_files() | {"bin/orvex-installer", "SHA256SUMS"}
    assert all(m.isfile() or m.isdir() for m in members), [m.name for m in members if not (m.isfile() or m.isdir())]
    for rel in package_files():
        assert (unpacked / rel).read_bytes() == (PACKAGE / rel).read_bytes(), rel
    # No empty directory: the program makes bin/logs when it needs it.
    dirs = {m.name for m in members if m.isdir()}
    assert all(any(n.startswith(d + "/") for n in names) for d in dirs), sorted(
        d for d in dirs if not any(n.startswith(d + "/") for n in names))


def test_members_are_sorted_and_carry_no_builder_details(members):
    names = [m.name for m in members]
    assert names == sorted(names, key=lambda n: n.split("/"))
    epoch = last_commit_time()
    for m in members:
        rel = m.name[len(NAME) + 1:]
        assert (m.uid, m.gid, m.uname, m.gname) == (0, 0, "", ""), m.name
        assert m.mtime == epoch, m.name
        want = 0o755 if m.isdir() or rel in EXECUTABLES else 0o644
        assert m.mode == want, (m.name, oct(m.mode))
        assert not m.pax_headers, m.name


def test_sha256sums_lists_every_other_file_and_checks(unpacked):
    sums = (unpacked / "SHA256SUMS").read_text(encoding="utf-8").splitlines()
    listed = [re.fullmatch(r"[0-9a-f]{64}  (\S.*)", line)[1] for line in sums]
    assert sorted(listed) == sorted((package_files() - {INVENTORY}) | {"bin/orvex-installer"})
    res = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=unpacked,
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stdout.count(": OK\n") == len(listed)


def test_program_is_small_stripped_and_carries_its_cpp_runtime(unpacked):
    program = unpacked / "bin" / "orvex-installer"
    assert program.stat().st_size < 6_000_000
    sections = subprocess.run(["readelf", "-SW", str(program)], capture_output=True, text=True, check=True).stdout
    assert ".text" in sections
    assert not re.search(r"\.(debug_\w+|symtab)\b", sections), sections
    dynamic = subprocess.run(["readelf", "-dW", str(program)], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    assert needed and not [lib for lib in needed if re.match(r"lib(stdc\+\+|gcc_s|yaml-cpp|fmt|spdlog|z|crypto|ssl)\.", lib)], needed
    res = subprocess.run([str(program), "--version"], capture_output=True, text=True, timeout=30)
    assert (res.returncode, res.stdout) == (0, f"orvex-installer version {VERSION}\n")


def test_second_run_gives_the_same_bytes(archive, tmp_path):
    # The build is up to date, so this run only lays out and packs again:
    # fresh copies with new time stamps, another temporary directory.
    res = subprocess.run(["bash", str(REPO / "scripts" / "make-release.sh"), str(tmp_path)],
                         capture_output=True, text=True, timeout=1200)
    assert res.returncode == 0, res.stdout + res.stderr
    again = tmp_path / archive.name
    assert again.read_bytes() == archive.read_bytes()


def test_demo_dry_run_from_the_unpacked_package(unpacked, fakes_bin, sandbox_ready, tmp_path):
    runner = InstallerRunner(unpacked, fakes_bin, tmp_path)
    try:
        run = runner(["install", "tavira", "--dry-run"], env=ENV)
        assert run.returncode == 0, run.stdout + run.stderr
        lines = run.dry_run_lines()
        want = expected_dry_run(run.scratch, ["db.yml"])
        assert len(lines) == len(want), "\n".join(lines)
        for line, pattern in zip(lines, want):
            assert re.fullmatch(pattern, line), (line, pattern)
        for tool in ("kubectl", "docker", "helm"):
            assert (run.upper / "usr/local/bin" / tool).readlink() == unpacked / "data" / "bin" / tool
        assert [c["tool"] for c in run.calls] == ["firewall-cmd", "firewall-cmd"]
        assert run.parts_stdout().endswith("[I] tavira is installed\n")
    finally:
        runner.cleanup()


def test_signed_release_verifies_with_check_and_with_openssl(archive, tmp_path, fakes_bin, sandbox_ready):
    keys = tmp_path / "keys"
    keys.mkdir()
    for who in ("vendor", "other"):
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(keys / f"{who}.key")], check=True)
        subprocess.run(["openssl", "pkey", "-in", str(keys / f"{who}.key"), "-pubout", "-out",
                        str(keys / f"{who}.pub")], check=True)
    # An RSA key would sign too, but nothing verifies it: refused before the build.
    subprocess.run(["openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-out", str(keys / "rsa.key")], check=True, capture_output=True)
    res = subprocess.run(["bash", str(REPO / "scripts" / "make-release.sh"), "--sign", str(keys / "rsa.key"),
                          str(tmp_path / "rsa")], capture_output=True, text=True, timeout=1200)
    assert res.returncode == 1 and "is not an Ed25519 private key" in res.stderr, res.stderr
    assert not (tmp_path / "rsa").exists()

    res = subprocess.run(["bash", str(REPO / "scripts" / "make-release.sh"), "--sign", str(keys / "vendor.key"),
                          str(tmp_path / "out")], capture_output=True, text=True, timeout=1200)
    assert res.returncode == 0, res.stdout + res.stderr
    dest = tmp_path / "unpacked"
    dest.mkdir()
    subprocess.run(["tar", "-xzf", str(tmp_path / "out" / archive.name), "-C", str(dest)], check=True)
    pkg = dest / NAME
    # The signed archive differs from the unsigned one by the signature alone.
    with tarfile.open(tmp_path / "out" / archive.name, "r:gz") as tar:
        signed = {m.name[len(NAME) + 1:] for m in tar.getmembers() if m.isfile()}
    with tarfile.open(archive, "r:gz") as tar:
        unsigned = {m.name[len(NAME) + 1:] for m in tar.getmembers() if m.isfile()}
    assert signed == unsigned | {"SHA256SUMS.sig"}

    def openssl_verify(pub):
        return subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", str(pub),
                               "-in", str(pkg / "SHA256SUMS"), "-sigfile", str(pkg / "SHA256SUMS.sig")],
                              capture_output=True).returncode

    assert openssl_verify(keys / "vendor.pub") == 0
    assert openssl_verify(keys / "other.pub") != 0

    runner = InstallerRunner(pkg, fakes_bin, tmp_path / "runs")
    try:
        env = {"K8S_VIP": "192.0.2.10", "NO_COLOR": "1"}
        run = runner(["check", "--mod", "tavira", "--key", str(keys / "vendor.pub")], env=env)
        assert run.returncode == 0, run.stdout + run.stderr
        assert "[W]" not in run.stdout and "[E]" not in run.stderr
        run = runner(["check", "--mod", "tavira", "--key", str(keys / "other.pub")], env=env)
        assert run.returncode == 1
        assert f"[E] SHA256SUMS.sig: does not verify with {keys / 'other.pub'}\n" in run.stderr
        run = runner(["check", "--mod", "tavira"], env=env)
        assert run.returncode == 0
        assert "[W] SHA256SUMS.sig: not verified: no --key given\n" in run.stdout
    finally:
        runner.cleanup()
