"""Bounded inputs: a configuration file over 1 MiB is refused before it is
parsed, keys given twice and further YAML documents are warned about, a
template over 1 GiB is refused with its size, and a task list naming a task
twice fails before any check."""

import json

import pytest

PLAIN = {"NO_COLOR": "1"}
MIB = 1 << 20
GIB = 1 << 30


def sized_config(path, size):
    """A valid configuration file of exactly `size` bytes: one known key, then a comment."""
    head = "k8s_vip: 10.0.0.9\n"
    path.write_text(head + "#" * (size - len(head) - 1) + "\n")
    assert path.stat().st_size == size
    return path


@pytest.mark.parametrize("size, refused", [(MIB, False), (MIB + 1, True), (35 * MIB, True)],
                         ids=["1MiB", "1MiB+1", "35MiB"])
def test_a_configuration_file_over_1_mib_is_refused(run_installer, tmp_path, size, refused):
    cfg = sized_config(tmp_path / "c.yaml", size)
    run = run_installer(["install", "--config", str(cfg), "--mod", "nosuch"], env=PLAIN, timeout=60)
    if refused:
        assert run.returncode == 1
        assert (f"[E] config file {cfg} not read: {size} bytes, more than the 1048576 (1 MiB) "
                "a configuration file may hold\n") in run.stderr
        assert "Read installer configs:" not in run.stdout
    else:
        assert "[I] K8S_VIP=10.0.0.9\n" in run.stdout
        assert "not read" not in run.stdout + run.stderr


def test_a_default_configuration_file_over_1_mib_ends_the_install_in_the_gate(run_installer, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    sized_config(home / ".orvex.yaml", MIB + 1)
    run = run_installer(["install", "--mod", "nosuch"], env={**PLAIN, "HOME": str(home)})
    assert run.returncode == 1
    assert (f"[W] config file {home}/.orvex.yaml not read: {MIB + 1} bytes, more than the 1048576 (1 MiB) "
            "a configuration file may hold\n") in run.stdout
    assert (f"[E] {home}/.orvex.yaml: not read: {MIB + 1} bytes, more than the 1048576 (1 MiB) a configuration "
            "file may hold; fix it, or move it away to use the environment and defaults\n") in run.stderr
    assert "Read installer configs:" not in run.stdout


# (file text, warnings after "config file F: ", the K8S_VIP the run uses)
DOUBLES = [
    ("k8s_vip: 10.0.0.1\nK8S_VIP: 10.0.0.2\n", ["key K8S_VIP given twice, line 2 wins"], "10.0.0.2"),
    ("k8s_vip: 10.0.0.1\nhttp_protocol: https\nk8s_vip: 10.0.0.3\nK8s_Vip: 10.0.0.4\n",
     ["key k8s_vip given twice, line 3 wins", "key K8s_Vip given twice, line 4 wins"], "10.0.0.4"),
    ("k8s_vip: 10.0.0.1\n---\nk8s_vip: 10.0.0.5\n", ["the YAML documents from line 3 on are left out"], "10.0.0.1"),
    ("k8s_vip: 10.0.0.1\n---\nk8s_vip: [10.0.0.5\n", ["the YAML documents after the first are left out"],
     "10.0.0.1"),
    ("k8s_vip: 10.0.0.1\nhttp_protocol: https\n", [], "10.0.0.1"),
]


@pytest.mark.parametrize("text, warnings, vip", DOUBLES, ids=["twice", "thrice-mixed-case", "documents",
                                                             "malformed-document", "plain"])
def test_keys_given_twice_and_further_documents_are_warned_about(run_installer, tmp_path, text, warnings, vip):
    cfg = tmp_path / "c.yaml"
    cfg.write_text(text)
    run = run_installer(["install", "--config", str(cfg), "--mod", "nosuch"], env=PLAIN)
    shown = [line[len(f"[W] config file {cfg}: "):] for line in run.stdout.splitlines()
             if line.startswith(f"[W] config file {cfg}: ")]
    assert shown == warnings
    assert f"[I] K8S_VIP={vip}\n" in run.stdout


def test_a_template_over_1_gib_is_refused_with_its_size(run_installer, package_dir):
    template = package_dir / "data" / "yaml" / "redis.yml"
    with open(template, "r+b") as f:
        f.truncate(GIB + 1)  # sparse: no disk is used
    # The gate refuses it first; past it, the renderer does.
    run = run_installer(["install", "--mod", "redis", "--skip-check"], env=PLAIN, timeout=60)
    assert run.returncode == 1
    assert (f"[E] redis exits with error {template} is {GIB + 1} bytes, more than the {GIB} (1 GiB) "
            "a template may hold\n") in run.stderr
    assert run.calls_of("kubectl") == []
    assert not (run.scratch.exists() and list(run.scratch.glob("redis.yml_*.tmp")))

    (package_dir / "SHA256SUMS").unlink()  # not hashed: the integrity check is not the subject here
    run = run_installer(["check", "--mod", "redis", "--output", "json"], env=PLAIN, timeout=60)
    found = {(f["task"], f["file"], f["message"]) for f in json.loads(run.stdout)["findings"]}
    assert ("redis", "data/yaml/redis.yml",
            f"cannot be read: {GIB + 1} bytes, more than the {GIB} (1 GiB) a template may hold") in found
    assert run.returncode == 1


@pytest.mark.parametrize("mod, twice", [("tavira,tavira", "tavira"), ("redis,mysql,redis", "redis"),
                                        ("k8s,tavira,k8s,tavira", "k8s")])
def test_a_task_named_twice_fails_before_any_check(run_installer, mod, twice):
    run = run_installer(["install"], env={**PLAIN, "MOD": mod})
    assert run.returncode == 1
    assert f"[E] MOD names {twice} twice\n" in run.stderr
    assert "Pre check begins" not in run.stdout
    assert run.calls == []

    run = run_installer(["check", "--mod", mod, "--output", "json"], env={**PLAIN, "K8S_VIP": "192.0.2.10"})
    found = {(f["level"], f["check"], f["message"]) for f in json.loads(run.stdout)["findings"]}
    assert ("fail", "task", f"MOD names {twice} twice") in found
    assert run.returncode == 1
