"""Task osmer: the four scripts, the component manifests and the Prometheus
patch, through the fake kubectl; the patch line in dry-run.sh byte for byte."""

import base64
import re
import time

import pytest
import yaml

PATCH_ARGS = ["-nmonitoring", "patch", "prometheus", "k8s", "--type=merge",
              '-p={"spec":{"additionalAlertManagerConfigs":{"key":"osmer-prometheus-additional.yaml",'
              '"name":"osmer-additional-alert-configs"}}}']
PATCH_TAIL = (' -nmonitoring patch prometheus k8s --type="merge" '
              "-p='{\"spec\":{\"additionalAlertManagerConfigs\":{\"key\":\"osmer-prometheus-additional.yaml\","
              "\"name\":\"osmer-additional-alert-configs\"}}}'")
SQL = ["osmer", "osmer_tpl", "osmer_exporter", "osmer_metric"]
SIX = ["osmer", "osmer-agent", "osmer-alarm", "osmer-alertmanager", "osmer-operator",
       "osmer-alert-callback"]
ALERT_ENTRY = ("- path_prefix: /alertmanager\n  scheme: %s\n  timeout: 10s\n"
               "  api_version: v1\n  static_configs:\n  - targets:\n    - %s")
ENV = {"NO_COLOR": "1"}


def steps(run):
    """kubectl calls in order: ("sql", script text), ("apply", name) or ("patch", args)."""
    out = []
    for c in run.calls_of("kubectl"):
        args = c["args"]
        if args[0] == "exec":
            out.append(("sql", c.get("stdin", "")))
        elif args[0] == "apply":
            out.append(("apply", re.search(r"/([\w.-]+?)\.yml_\d+\.tmp$", args[2]).group(1)))
        else:
            out.append(("patch", args))
    return out


def kinds(run):
    return [s[1] if s[0] == "apply" else s[0] for s in steps(run)]


def callback_secret(run):
    docs = list(yaml.safe_load_all(run.rendered("osmer-alert-callback.yml")))
    secret = next(d for d in docs if d["kind"] == "Secret")
    return base64.b64decode(secret["data"]["osmer-prometheus-additional.yaml"], validate=True).decode()


def alias(run):
    docs = list(yaml.safe_load_all(run.rendered("osmer-alert-callback.yml")))
    deploy = next(d for d in docs if d["kind"] == "Deployment")
    return deploy["spec"]["template"]["spec"]["hostAliases"][0]["hostnames"][0]


def test_scripts_manifests_then_patch(run_installer):
    run_installer.link_tools()
    start = int(time.time())
    run = run_installer(["install", "osmer"],
                        env={**ENV, "URL_DOMAIN": "tavira.example.com:8443", "HTTP_PROTOCOL": "https"})
    assert run.returncode == 0, run.stderr
    assert "[I] install osmer\n" in run.stdout and "[I] osmer is installed\n" in run.stdout

    assert kinds(run) == ["sql"] * 4 + SIX + ["patch"]
    assert steps(run)[-1] == ("patch", PATCH_ARGS)
    for name in SIX:
        assert f"[I] {name} [OK]\n" in run.stdout
    # The exact line of the patch, echoed as it ran: two blanks after the prefix.
    assert "bash -c /usr/local/bin/kubectl " + PATCH_TAIL + "\n" in run.stderr

    # NOW_TIME reached the scripts; the alias did not exist yet for them.
    sqls = [s[1] for s in steps(run) if s[0] == "sql"]
    now = int(re.search(r"'installed_at', '(\d+)'", sqls[0]).group(1))
    assert start <= now <= int(time.time())
    assert all("{{NOW_TIME}}" not in s for s in sqls)

    assert callback_secret(run) == ALERT_ENTRY % ("https", "tavira.example.com:8443")
    assert alias(run) == "tavira.example.com"


@pytest.mark.parametrize("env, scheme, target, host_alias", [
    ({"URL_DOMAIN": "10.1.2.3:8443"}, "http", "10.1.2.3:8443", "no.need.alias"),
    ({}, "http", "", "no.need.alias"),
    ({"URL_DOMAIN": "console.example", "HTTP_PROTOCOL": "https"}, "https", "console.example",
     "console.example"),
    ({"URL_DOMAIN": "node.1"}, "http", "node.1", "no.need.alias"),
])
def test_callback_data_and_alias(run_installer, env, scheme, target, host_alias):
    run_installer.link_tools()
    run = run_installer(["install", "osmer"], env={**ENV, **env})
    assert run.returncode == 0, run.stderr
    assert callback_secret(run) == ALERT_ENTRY % (scheme, target)
    assert alias(run) == host_alias


def test_irlo_adds_two_exporters_last(run_installer):
    run_installer.link_tools()
    run = run_installer(["install", "osmer"], env={**ENV, "IRLO_ENABLED": "1"})
    assert run.returncode == 0, run.stderr
    assert kinds(run) == ["sql"] * 4 + SIX + ["osmer-agent-irlo", "es-prometheus-exporter", "patch"]


def fail_apply(name):
    return {"tool": "kubectl", "match": rf"^apply -f .*/{re.escape(name)}\.yml_", "exit": 1}


def test_side_component_failure_is_only_reported(run_installer):
    run_installer.link_tools()
    run = run_installer(["install", "osmer"], env=ENV, rules=[fail_apply("osmer-alarm")])
    assert run.returncode == 0, run.stderr
    assert "[E] osmer-alarm [FAIL] error:load YAML returns code 1\n" in run.stderr
    assert "[I] osmer-alarm [OK]" not in run.stdout
    assert kinds(run) == ["sql"] * 4 + SIX + ["patch"]
    assert "[I] osmer is installed\n" in run.stdout


def test_main_component_failure_ends_the_task(run_installer):
    run_installer.link_tools()
    run = run_installer(["install", "osmer"], env=ENV, rules=[fail_apply("osmer")])
    assert run.returncode == 1
    assert "[E] osmer [FAIL] error:load YAML returns code 1\n" in run.stderr
    assert "[E] osmer exits with error load YAML returns code 1\n" in run.stderr
    assert kinds(run) == ["sql"] * 4 + ["osmer"]


def test_failed_scripts_and_patch_do_not_fail_the_task(run_installer):
    run_installer.link_tools()
    rules = [{"tool": "kubectl", "match": r"^exec ", "nth": [1, 3], "exit": 2},
             {"tool": "kubectl", "match": r"patch prometheus", "stderr": "no such object\n", "exit": 1}]
    run = run_installer(["install", "osmer"], env=ENV, rules=rules)
    assert run.returncode == 0, run.stderr
    assert run.stdout.count("[W] load SQL returns code 2\n") == 2
    assert kinds(run) == ["sql"] * 4 + SIX + ["patch"]
    assert "no such object" in run.stderr  # kubectl's own message on the terminal


@pytest.mark.parametrize("kubeconfig, prefix", [
    (None, "/usr/local/bin/kubectl "),
    ("/root/.kube/config", "kubectl --kubeconfig=/root/.kube/config "),
])
def test_dry_run_writes_the_patch_line_unchanged(run_installer, kubeconfig, prefix):
    env = {**ENV, "HARBOR_ENABLED": "0", "K8S_VIP": "10.0.0.5"}
    if kubeconfig:
        env["KUBECONFIG"] = kubeconfig
    run = run_installer(["install", "tavira", "--dry-run"], env=env)
    assert run.returncode == 0, run.stderr
    lines = run.dry_run_lines()
    patch = [l for l in lines if "patch prometheus" in l]
    assert patch == [prefix + PATCH_TAIL]
    # Recorded right after the six manifests of osmer, and nothing ran.
    at = lines.index(patch[0])
    assert [re.search(r"/([\w.-]+?)\.yml_", l).group(1) for l in lines[at - 6:at]] == SIX
    assert run.calls_of("kubectl") == []
