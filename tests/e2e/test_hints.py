"""A failed step says, on indented lines under its own error line, what it waited
for, what the failing command printed and what to run next; the lines the run
printed before stay as they were."""

import re

import pytest

from conftest import relist
from test_k8s import ansible_dir, cluster_script, env_of, ONE_MASTER

VIP = "192.0.2.10"
ENV = {"NO_COLOR": "1", "K8S_VIP": VIP}
KUBE = "/usr/local/bin/kubectl "
HEADER_ONLY = {"tool": "kubectl", "match": r"^get nodes -owide", "stdout": "NAME STATUS ROLES AGE VERSION\n"}


def lines_after(run, line):
    """The error lines that follow `line`, up to the first that is no hint, but for
    the last, which must name the run's transcript."""
    lines = run.stderr.splitlines()
    assert line in lines, run.stderr
    hints = []
    for l in lines[lines.index(line) + 1:]:
        if not l.startswith("[E]   ") and not l.startswith("[W]   "):
            break
        hints.append(l)
    transcripts = sorted((run.pkg / "bin" / "logs" / "runs").glob("*.log"))
    assert hints and hints[-1] == f"[E]   transcript: {transcripts[-1]}", hints
    return hints[:-1]


def test_a_refused_cluster_shows_kubectls_own_words(run_installer):
    refused = {"tool": "kubectl", "match": r"^get nodes ", "exit": 1,
               "stderr": "The connection to the server 10.0.0.1:6443 was refused - did you specify the right host?\n"}
    run = run_installer(["install", "tavira"], env=ENV, rules=[refused])
    assert run.returncode == 1
    assert lines_after(run, "[E] tavira exits with error kubectl return code 1") == [
        "[E]   kubectl: The connection to the server 10.0.0.1:6443 was refused - did you specify the right host?",
        f"[E]   next: {KUBE}cluster-info",
    ]
    # The line before the task's own stays as it was.
    assert "[E] 无法连接k8s, code:1" in run.stderr.splitlines()


@pytest.mark.parametrize("listing, said", [
    ({"stdout": "node/n1\nnode/n2\n"}, "the cluster lists 2 nodes"),
    ({"stdout": ""}, "the cluster lists 0 nodes"),
    ({"exit": 1, "stderr": "Unauthorized\n"}, "listing every node failed too"),
])
def test_master_not_found_names_the_labels_and_the_nodes_listed(run_installer, listing, said):
    everything = {"tool": "kubectl", "match": r"^get nodes --no-headers -o name$", **listing}
    run = run_installer(["install", "tavira"], env=ENV, rules=[everything, HEADER_ONLY])
    assert run.returncode == 1
    assert lines_after(run, "[E] tavira exits with error master not found") == [
        "[E]   no node is labelled node-role.kubernetes.io/master or node-role.kubernetes.io/control-plane; " + said,
        f"[E]   next: {KUBE}get nodes --show-labels",
    ]


# pemba links the package's kubectl first and its last manifest decides the
# outcome; redis applies its one manifest itself, with kubectl from the search path.
@pytest.mark.parametrize("args, env, error, manifest", [
    (["install", "pemba"], {"PEMBA_ENABLED": "1"}, "pemba exits with error load YAML returns code 1", "pemba-web.yml"),
    (["install"], {"MOD": "redis"}, "redis exits with error create redis returns code 1", "redis.yml"),
], ids=["pemba", "redis"])
def test_a_failed_apply_names_the_file_and_a_harmless_next_step(run_installer, args, env, error, manifest):
    refused = {"tool": "kubectl", "match": r"^apply -f ", "exit": 1, "stderr": 'error: unknown field "replica"\n'}
    run = run_installer(args, env={**ENV, **env}, rules=[refused])
    assert run.returncode == 1
    hints = lines_after(run, "[E] " + error)
    s = re.escape(str(run.scratch))
    m = re.escape(manifest)
    template = re.escape(str(run.pkg / "data" / "yaml" / manifest))
    assert len(hints) == 2, hints
    assert re.fullmatch(rf"\[E\]   file: {s}/{m}_\d+\.tmp \(rendered from {template}\)", hints[0])
    assert re.fullmatch(rf"\[E\]   next: {re.escape(KUBE)}apply --dry-run=server -f {s}/{m}_\d+\.tmp", hints[1])
    # kubectl's own message reached the terminal as ever.
    assert 'error: unknown field "replica"' in run.stderr


def test_a_failed_cluster_script_names_the_script_and_its_inventory(run_installer, package_dir):
    cluster_script(package_dir, "echo 'TASK [preflight] failed' ; exit 2\n")
    run = run_installer(["install", "k8s"], env=env_of(BUSINESS_MASTERS=ONE_MASTER))
    assert run.returncode == 1
    where = ansible_dir(package_dir)
    assert lines_after(run, "[E] k8s exits with error exit status 2") == [
        f"[E]   script: {where}/k8s-install.sh (its output is above)",
        f"[E]   inventory it read: {where}/config",
    ]


@pytest.mark.parametrize("key", ["BUSINESS_MASTERS", "BUSINESS_NODES", "KEEPALIVEDHOST"])
def test_a_host_list_that_cannot_be_read_is_named(run_installer, package_dir, key):
    cluster_script(package_dir, "touch ran\n")
    env = env_of(BUSINESS_MASTERS=ONE_MASTER)
    env[key] = '[{"host": "10.0.0.2", "password": "s3cret-pw"'
    run = run_installer(["install", "k8s", "--skip-check"], env=env)
    assert run.returncode == 1
    errors = run.stderr.splitlines()
    at = next(i for i, l in enumerate(errors) if l.startswith("[E] k8s exits with error "))
    assert errors[at + 1] == f"[E]   in {key}: its host list cannot be read"
    assert "s3cret-pw" not in run.stdout + run.stderr


def test_a_malformed_image_list_is_named_once(run_installer, package_dir):
    (package_dir / "config" / "images.yml").write_text("images: [\n")
    relist(package_dir, ["config/images.yml"])
    run = run_installer(["install", "pemba", "--dry-run", "--skip-check"], env={"NO_COLOR": "1", "PEMBA_ENABLED": "1"})
    parser = [l for l in run.stdout.splitlines() if l.startswith("[W] yaml")]
    assert parser, run.stdout
    named = [l for l in run.stdout.splitlines() if l == f"[W]   in {package_dir}/config/images.yml"]
    assert len(named) == 1, run.stdout
    # Right under the first parser line.
    lines = run.stdout.splitlines()
    assert lines[lines.index(parser[0]) + 1] == named[0]
