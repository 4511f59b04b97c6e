"""Task harbor: the address completion, the values of the chart and the Helm
command lines, run through `install` with MOD and the fake helm."""

import json
import os
import pty
import re
import select
import signal
import time

import pytest
import yaml

from conftest import is_gate_question

FALLBACK_HOST = "registry.orvex.example"


def install(run_installer, env=None, mod="harbor", rules=()):
    run_installer.link_tools()
    return run_installer(["install"], env={"NO_COLOR": "1", "MOD": mod, **(env or {})}, rules=rules)


def helm_lines(run):
    """The task's helm commands (the gate's question whether the release is there
    is not one of them)."""
    return [re.sub(r"/tmp/\d+/", "<tmp>/", " ".join(c["args"])) for c in run.calls_of("helm")]


def helm_verbs(run):
    """Every helm call's verb, the gate's question included."""
    return [c["args"][0] for c in run.all_calls if c["tool"] == "helm"]


def values(run):
    return yaml.safe_load(run.rendered("harbor.yml"))


def test_uninstalls_then_installs_the_chart(run_installer):
    run = install(run_installer)
    assert run.returncode == 0, run.stderr
    assert "[W] Try to install harbor, old data if exist will lost...\n" in run.stdout
    assert "[I] harbor is installed\n" in run.stdout

    lines = helm_lines(run)
    assert lines[0] == "uninstall harbor --namespace harbor-system"
    assert re.fullmatch(r"install harbor -f <tmp>/harbor\.yml_\d+\.tmp --namespace harbor-system "
                        r"<tmp>/harbor-helm-1\.3\.6\.chart", lines[1]), lines[1]
    assert len(lines) == 2
    chart = run.scratch / "harbor-helm-1.3.6.chart"
    assert chart.read_bytes() == (run.pkg / "data/chart/harbor-helm-1.3.6.chart").read_bytes()

    v = values(run)
    ports = v["expose"]["nodePort"]["ports"]
    assert (ports["https"]["nodePort"], ports["http"]["nodePort"], ports["notary"]["nodePort"]) == \
        ("30443", "30080", "30043")
    # The documented external URL is kept; only the common name is derived from it.
    assert v["externalURL"] == f"https://{FALLBACK_HOST}"
    assert v["expose"]["tls"]["commonName"] == FALLBACK_HOST
    assert v["expose"]["tls"]["secretName"] == ""
    assert v["expose"]["ingress"]["hosts"]["core"] == ""


@pytest.mark.parametrize("env, host, url, common_name, secret", [
    ({"HARBOR_EXPOSE_TYPE": "ingress", "HARBOR_EXTERNAL_URL": ""},
     FALLBACK_HOST, f"https://{FALLBACK_HOST}", FALLBACK_HOST, ""),
    ({"HARBOR_EXPOSE_TYPE": "ingress", "HARBOR_HOSTNAME": "hub.example.com", "HARBOR_EXTERNAL_URL": ""},
     "hub.example.com", "https://hub.example.com", "hub.example.com", ""),
    ({"HARBOR_EXTERNAL_URL": "", "K8S_VIP": "10.0.0.5"},
     "", "https://10.0.0.5:30443", "10.0.0.5", ""),
    ({"HARBOR_EXPOSE_TYPE": "Ingress", "HARBOR_EXTERNAL_URL": "", "K8S_VIP": "10.0.0.5"},
     "", "https://10.0.0.5:30443", "10.0.0.5", ""),
    ({"HARBOR_EXTERNAL_URL": "http://reg.example:80"}, "", "http://reg.example:80", "http", ""),
    ({"HARBOR_EXTERNAL_URL": "https://reg.example/sub"}, "", "https://reg.example/sub", "reg.example/sub", ""),
    ({"HARBOR_TLS_CA_CRT": "crt", "HARBOR_TLS_CA_KEY": "key"},
     "", f"https://{FALLBACK_HOST}", FALLBACK_HOST, "harbor-tls"),
    ({"HARBOR_TLS_CA_CRT": "crt"}, "", f"https://{FALLBACK_HOST}", FALLBACK_HOST, ""),
])
def test_values_follow_the_exposure(run_installer, env, host, url, common_name, secret):
    run = install(run_installer, env)
    assert run.returncode == 0, run.stderr
    v = values(run)
    assert v["expose"]["ingress"]["hosts"]["core"] == host
    assert v["externalURL"] == url
    assert v["expose"]["tls"]["commonName"] == common_name
    assert v["expose"]["tls"]["secretName"] == secret


def test_completed_address_reaches_later_tasks_and_children(run_installer, tmp_path):
    seen = tmp_path / "helm-env"
    rule = {"tool": "helm", "match": "^install ",
            "run": f'printf "%s|%s" "$HARBOR_HOSTNAME" "$HARBOR_EXTERNAL_URL" > {seen}'}
    run = install(run_installer, {"HARBOR_EXPOSE_TYPE": "ingress", "HARBOR_EXTERNAL_URL": ""},
                  mod="harbor,dunmo", rules=[rule])
    assert run.returncode == 0, run.stderr
    assert seen.read_text() == f"{FALLBACK_HOST}|https://{FALLBACK_HOST}"
    dunmo = next(run.scratch.glob("dunmo.yml_*.tmp")).read_text()
    assert f'value: "{FALLBACK_HOST}"' in dunmo
    assert f'value: "https://{FALLBACK_HOST}"' in dunmo


def test_namespace_is_configurable_and_quoted(run_installer):
    run = install(run_installer, {"HARBOR_NAMESPACE": "harbor ns"})
    assert run.returncode == 0, run.stderr
    calls = [c for c in run.all_calls if c["tool"] == "helm"]
    assert calls[0]["args"] == ["status", "harbor", "--namespace", "harbor ns", "-o", "json"], "asked first"
    calls = calls[1:]
    assert calls[0]["args"] == ["uninstall", "harbor", "--namespace", "harbor ns"]
    install_args = calls[1]["args"]
    assert install_args[:3] == ["install", "harbor", "-f"]
    assert install_args[4:6] == ["--namespace", "harbor ns"]


def test_failed_uninstall_is_ignored(run_installer):
    rule = {"tool": "helm", "match": "^uninstall ", "stderr": "Error: release: not found\n", "exit": 1}
    run = install(run_installer, rules=[rule])
    assert run.returncode == 0, run.stderr
    assert "Error: release: not found" in run.stderr
    assert [l.split()[0] for l in helm_lines(run)] == ["uninstall", "install"]


def test_failed_install_fails_the_task(run_installer):
    run = install(run_installer, mod="harbor,redis",
                  rules=[{"tool": "helm", "match": "^install ", "exit": 1}])
    assert run.returncode == 1
    assert "[E] harbor exits with error load chart returns code 1\n" in run.stderr
    assert "redis is installing" not in run.stdout


@pytest.mark.parametrize("value", ["0", "", "true", " 1"])
def test_skipped_unless_enabled(run_installer, value):
    run = install(run_installer, {"HARBOR_ENABLED": value})
    assert run.returncode == 0, run.stderr
    assert "[W] checked harbor and got message: harbor install is not enabled, skip ...\n" in run.stdout
    assert "[I] harbor is skipped\n" in run.stdout
    assert run.calls_of("helm") == []
    assert "Try to install harbor" not in run.stdout


# helm status answers: a release is there already.
RELEASE_THERE = {"tool": "helm", "match": r"^status harbor ",
                 "stdout": '{"name": "harbor", "info": {"status": "deployed"}, "namespace": "harbor-system"}\n'}
RELEASE_ABSENT = {"tool": "helm", "match": r"^status harbor ", "stderr": "Error: release: not found\n", "exit": 1}
QUESTION = "harbor is installed in harbor-system; reinstalling deletes its images and data. Reinstall? [y/N] "
REFUSAL = ("[E] harbor is installed in harbor-system; reinstalling deletes its images and data: add --yes to "
           "reinstall it, or set HARBOR_ENABLED=0 to keep it\n")


def on_terminal(run_installer, args, answer, rules=(RELEASE_THERE,)):
    """The harbor question on a terminal: answered when `answer` is not None."""
    run_installer.link_tools()
    return run_installer.on_terminal(args, env={"NO_COLOR": "1", "MOD": "harbor", "K8S_VIP": "192.0.2.10"},
                                     rules=list(rules), question=None if answer is None else QUESTION,
                                     answer=answer)


def answers(run_installer):
    runs = sorted((run_installer.pkg / "bin/logs/runs").glob("*.json"))
    return json.loads(runs[-1].read_text())["answers"] if runs else None


# The question comes first: before it, the run has called nothing but helm status.
@pytest.mark.parametrize("args, answer, code, asked, replaced, by", [
    (["install"], "n", 1, True, False, None),
    (["install"], "", 1, True, False, None),
    (["install"], "y", 0, True, True, "terminal"),
    (["install"], "YES", 0, True, True, "terminal"),
    (["install", "--yes"], None, 0, False, True, "--yes"),
])
def test_a_terminal_is_asked_before_anything_changes(run_installer, args, answer, code, asked, replaced, by):
    status, screen, calls = on_terminal(run_installer, args, answer)
    assert status == code, screen
    assert (QUESTION in screen) == asked, screen
    questions = [c for c in calls if is_gate_question(c)]
    assert calls[:len(questions)] == questions and questions[-1]["tool"] == "helm", calls
    helm = [c["args"][0] for c in calls if c["tool"] == "helm"]
    assert helm == ["status"] + (["uninstall", "install"] if replaced else []), screen
    if replaced:
        assert screen.index("Reinstall?" if asked else "Read installer configs:") < screen.index("Try to install harbor")
        assert answers(run_installer) == [{"question": "reinstall harbor in harbor-system", "answer": "yes", "by": by}]
    else:
        assert "[E] harbor reinstall declined; nothing was changed\n" in screen
        assert "[E]   HARBOR_ENABLED=0 keeps the installed registry\n" in screen
        assert calls == questions, "nothing changed: no link, no port, no apply"
        assert "Try to install harbor" not in screen and "resume with:" not in screen
        assert answers(run_installer) is None, "no run began"


@pytest.mark.parametrize("args, code, helm", [
    (["install"], 1, ["status"]),
    (["install", "--yes"], 0, ["status", "uninstall", "install"]),
    (["install", "--skip-check"], 1, ["status"]),
    (["install", "tavira", "--dry-run"], 0, []),
])
def test_without_a_terminal_an_installed_registry_needs_yes(run_installer, args, code, helm):
    run_installer.link_tools()
    run = run_installer(args, env={"NO_COLOR": "1", "MOD": "harbor", "K8S_VIP": "192.0.2.10", "HARBOR_ENABLED": "1"},
                        rules=[RELEASE_THERE])
    out = run.stdout + run.stderr
    assert run.returncode == code, out
    assert "Reinstall?" not in out
    assert (REFUSAL in run.stderr) == (code == 1), out
    assert helm_verbs(run) == helm
    if code == 1:
        assert run.calls == [] and "Read installer configs:" not in out, "nothing changed"


@pytest.mark.parametrize("rules", [[RELEASE_ABSENT], [{"tool": "helm", "match": r"^status ", "exit": 1,
                                                       "stderr": "Error: Kubernetes cluster unreachable\n"}]],
                         ids=["absent", "unreachable"])
def test_no_installed_release_asks_nothing(run_installer, rules):
    status, screen, calls = on_terminal(run_installer, ["install"], None, rules=rules)
    assert status == 0, screen
    assert "Reinstall?" not in screen
    assert [c["args"][0] for c in calls if c["tool"] == "helm"] == ["status", "uninstall", "install"]


def test_an_interruption_at_the_question_changes_nothing(run_installer):
    run_installer.link_tools()
    leader, follower = pty.openpty()
    proc, calls = run_installer.start_on_terminal(
        ["install"], follower, env={"NO_COLOR": "1", "MOD": "harbor", "K8S_VIP": "192.0.2.10"}, rules=[RELEASE_THERE])
    os.close(follower)
    screen = b""
    interrupted = False
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([leader], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            screen += chunk
            if not interrupted and QUESTION.encode() in screen:
                os.killpg(proc.pid, signal.SIGINT)
                interrupted = True
        elif proc.poll() is not None:
            break
    proc.wait(timeout=30)
    os.close(leader)
    text = screen.decode(errors="replace").replace("\r\n", "\n")
    assert proc.returncode == 130, text
    # The prompt's line is ended before the run's last word.
    assert f"{QUESTION}\n[E] interrupted by SIGINT\n" in text, text
    assert all(is_gate_question(c) for c in calls()), "nothing changed"
