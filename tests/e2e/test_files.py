"""Files are what they claim to be: package and configuration files that are not
regular files are refused at once with an error naming them, a tool missing from
the package leaves the installed one alone, and a dry run's script holds exactly
its own run's commands even in a reused scratch directory."""

import json
import os
import stat
from pathlib import Path

import pytest

from conftest import PEMBA_DRY_RUN, relist

ONE_MASTER = json.dumps([{"host": "10.0.0.1", "username": "root", "password": "pw"}])
PEMBA = ["install", "pemba", "--dry-run"]
PEMBA_ENV = {"NO_COLOR": "1", "PEMBA_ENABLED": "1"}
TOOLS = ("kubectl", "docker", "helm")


def make_fifo(path):
    os.mkfifo(path, 0o600)


def make_directory(path):
    path.mkdir()
    (path / "inside").write_text("kept")


def make_device(path):
    path.symlink_to("/dev/null")


KINDS = {
    "fifo": (make_fifo, "not a regular file (a FIFO)"),
    "directory": (make_directory, "not a regular file (a directory)"),
    "device": (make_device, "not a regular file (a character device)"),
    "missing": (lambda path: None, "No such file or directory"),
}

# Where the program opens a file of the package: the file, the command that reads
# it, its environment, and whether the run fails (else the problem is a warning).
PLACES = {
    "template": ("data/yaml/pemba-web.yml", PEMBA, PEMBA_ENV, True),
    "sql": ("data/sql/pemba.sql", PEMBA, PEMBA_ENV, False),
    "values": ("data/yaml/harbor.yml", ["install"], {"NO_COLOR": "1", "MOD": "harbor"}, True),
    "image-list": ("config/images.yml", PEMBA, PEMBA_ENV, False),
    "inventory": ("data/business-data/ansible/config", ["install", "k8s"],
                  {"NO_COLOR": "1", "BUSINESS_MASTERS": ONE_MASTER}, True),
}


def kind_of(path):
    if not os.path.lexists(path):
        return None
    return stat.S_IFMT(os.lstat(path).st_mode)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("place", PLACES)
def test_file_that_is_not_regular_is_refused_at_once(run_installer, package_dir, place, kind):
    rel, args, env, fails = PLACES[place]
    make, reason = KINDS[kind]
    path = package_dir / rel
    path.unlink()
    make(path)
    before = kind_of(path)
    ansible = package_dir / "data/business-data/ansible"
    (ansible / "k8s-install.sh").write_text("#!/bin/bash\ntouch ran\n")

    # Past the gate, which would name the file first: the run's own refusal is tested.
    run = run_installer([*args, "--skip-check"], env=env, timeout=30)  # a FIFO must not hold the run up

    message = f"open {path}: {reason}"
    if fails:
        assert run.returncode == 1, run.stdout + run.stderr
        assert message in run.stderr
    else:
        assert run.returncode == 0, run.stdout + run.stderr
        assert f"[W] {message}\n" in run.stdout
    assert kind_of(path) == before
    if kind == "directory":
        assert (path / "inside").read_text() == "kept"
    assert not (ansible / "ran").exists()


def test_missing_package_tool_keeps_the_installed_one(run_installer, package_dir):
    for task, env in (("pemba", PEMBA_ENV), ("tavira", {"NO_COLOR": "1"})):
        (package_dir / "data/bin/kubectl").unlink(missing_ok=True)
        upper = run_installer.next_upper()
        bindir = upper / "usr/local/bin"
        bindir.mkdir(parents=True)
        installed = "#!/bin/sh\necho the installed kubectl\n"
        (bindir / "kubectl").write_text(installed)
        (bindir / "kubectl").chmod(0o755)

        # The gate would stop at the missing file; the run's own care is tested.
        run = run_installer(["install", task, "--dry-run", "--skip-check"], env=env)

        assert run.returncode == 0, (task, run.stdout + run.stderr)
        missing = package_dir / "data/bin/kubectl"
        assert (f"[W] {missing} is missing from the package, /usr/local/bin/kubectl is left as it is\n"
                in run.stdout), task
        assert not (bindir / "kubectl").is_symlink(), task
        assert (bindir / "kubectl").read_text() == installed, task
        assert f"ln -sf {missing} " not in run.stderr, task
        for tool in ("docker", "helm"):
            assert (bindir / tool).readlink() == package_dir / "data/bin" / tool, (task, tool)
            assert f"bash -c ln -sf {package_dir}/data/bin/{tool} /usr/local/bin/{tool}\n" in run.stderr


def scratch_prepared(package_dir, prepare):
    """Puts a wrapper in the program's place that runs `prepare` (bash, with $S the
    scratch directory /tmp/<its pid>) and then becomes the program under that same
    pid, as when a process id of an earlier run comes round again."""
    binary = package_dir / "bin/orvex-installer"
    binary.rename(binary.with_name("orvex-installer.real"))
    binary.write_text('#!/bin/bash\nS=/tmp/$$\nmkdir -p -m 700 "$S"\n' + prepare + '\nexec "$0.real" "$@"\n')
    binary.chmod(0o755)


def test_dry_run_script_holds_only_its_own_run(run_installer, package_dir):
    scratch_prepared(package_dir, "echo 'echo stale line of an earlier run' > \"$S/dry-run.sh\"; "
                                  "chmod 644 \"$S/dry-run.sh\"")
    run = run_installer(PEMBA, env=PEMBA_ENV)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.dry_run_steps() == PEMBA_DRY_RUN
    assert stat.S_IMODE((run.scratch / "dry-run.sh").stat().st_mode) == 0o600


# What an earlier process of the same id left in place of the dry-run script (a
# directory, a link to a file of someone else's) goes aside with its scratch
# directory: the run writes its own script, and the link is never followed.
@pytest.mark.parametrize("args, env", [
    (PEMBA, PEMBA_ENV),
    (["install", "tavira", "--dry-run"], {"NO_COLOR": "1", "K8S_VIP": "192.0.2.10", "HARBOR_ENABLED": "0"}),
    (["install", "tavira", "--dry-run"],
     {"NO_COLOR": "1", "K8S_VIP": "192.0.2.10", "HARBOR_ENABLED": "0", "MYSQL_CLUSTER_ENABLED": "1"}),
], ids=["pemba", "mysql", "mysql-cluster"])
@pytest.mark.parametrize("obstacle", ["directory", "link"])
def test_what_an_earlier_process_left_in_place_of_the_dry_run_script_goes_aside(run_installer, package_dir,
                                                                                 tmp_path, args, env, obstacle):
    target = tmp_path / "target"
    target.write_text("not the installer's\n")
    plant = 'mkdir "$S/dry-run.sh"' if obstacle == "directory" else f'ln -s {target} "$S/dry-run.sh"'
    scratch_prepared(package_dir, plant)
    run = run_installer(args, env=env, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert target.read_text() == "not the installer's\n"
    script = run.scratch / "dry-run.sh"
    assert script.is_file() and not script.is_symlink() and stat.S_IMODE(script.stat().st_mode) == 0o600
    [stale] = Path("/tmp").glob(f"{run.scratch.name}.stale-*")
    assert (stale / "dry-run.sh").is_symlink() == (obstacle == "link")
    if args == PEMBA:
        assert run.dry_run_steps() == PEMBA_DRY_RUN


def test_entries_before_a_bad_image_entry_are_used(run_installer, package_dir):
    (package_dir / "config/images.yml").write_text(
        "images:\n"
        "  - key: PEMBA_IMAGE\n"
        "    image: registry.local/pemba:kept\n"
        "  - key: [not, text]\n"
        "    image: registry.local/other:1\n"
        "  - key: PEMBA_WEB_IMAGE\n"
        "    image: registry.local/pemba-web:after-the-error\n")
    relist(package_dir, ["config/images.yml"])
    run = run_installer(PEMBA, env=PEMBA_ENV)
    assert run.returncode == 0, run.stdout + run.stderr
    # Read once: the list holds an entry, so the warning is not repeated.
    assert run.stdout.count('[W] yaml: line 4: cannot read a text for "key"\n') == 1, run.stdout
    assert 'image: "registry.local/pemba:kept"' in run.rendered("pemba.yml")
    assert 'image: "{{PEMBA_WEB_IMAGE}}"' in run.rendered("pemba-web.yml")  # after the error: not read


# A package tool that cannot run does not replace the installed one: a link to
# it would break a working kubectl.
@pytest.mark.parametrize("kind", ["empty", "not-executable", "directory", "link-to-directory"])
def test_unusable_package_tool_keeps_the_installed_one(run_installer, package_dir, tmp_path, kind):
    tool = package_dir / "data/bin/kubectl"
    tool.unlink()
    if kind == "empty":
        tool.write_text("")
        tool.chmod(0o755)
    elif kind == "not-executable":
        tool.write_text("#!/bin/sh\necho package kubectl\n")
        tool.chmod(0o644)
    elif kind == "directory":
        tool.mkdir()
    else:
        (tmp_path / "dir").mkdir()
        tool.symlink_to(tmp_path / "dir")
    bindir = run_installer.next_upper() / "usr/local/bin"
    bindir.mkdir(parents=True)
    installed = "#!/bin/sh\necho the installed kubectl\n"
    (bindir / "kubectl").write_text(installed)
    (bindir / "kubectl").chmod(0o755)

    # The gate names the tool first; past it, the run keeps the installed one.
    run = run_installer([*PEMBA, "--skip-check"], env=PEMBA_ENV)

    assert run.returncode == 0, run.stdout + run.stderr
    assert (f"[W] {tool} is not a non-empty executable regular file, /usr/local/bin/kubectl is left as it is\n"
            in run.stdout)
    assert not (bindir / "kubectl").is_symlink()
    assert (bindir / "kubectl").read_text() == installed
    for other in ("docker", "helm"):
        assert (bindir / other).readlink() == package_dir / "data/bin" / other
