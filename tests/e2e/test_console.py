"""Tasks platform, varro, fenra, dunmo and pipeline against the fake cluster:
the order of scripts and manifests, the derived placeholders, the cluster
registrations of fenra, and which failure ends a task, warns or is ignored."""

import base64
import json
import time

import pytest

ENV = {"NO_COLOR": "1"}
SQL = "exec -i db-mysql-0 -norvex-system -- mysql -hmysqlhost -uroot -pWuxbeln@5836"
FAIL = {"exit": 1, "stderr": "boom\n"}


def steps(run):
    """The run's steps, each call fed a script followed by " < " and the script's
    first line up to its first colon."""
    return [s + (" < " + c["stdin"].splitlines()[0].split(":")[0] if c.get("stdin") else "")
            for s, c in zip(run.steps(), run.calls)]


# ---------------------------------------------------------------------------
# platform

PLATFORM_STEPS = [
    f"kubectl {SQL} < -- auth",
    f"kubectl {SQL} < -- cloudform",
    f"kubectl {SQL} < -- meridel",
    f"kubectl {SQL} < -- audit",
    "kubectl apply -f <ingress.yml>",
    "kubectl apply -f <meridel.yml>",
    "kubectl apply -f <cloudform.yml>",
    "kubectl apply -f <auth.yml>",
]


@pytest.mark.parametrize("url_domain, host", [
    ("console.example.com:30080", "console.example.com"),
    ("10.1.2.3:30080", ""),
    ("node.1", ""),
    (None, ""),
])
def test_platform_scripts_then_ingress_then_manifests(run_installer, url_domain, host):
    run_installer.link_tools()
    env = dict(ENV)
    if url_domain is not None:
        env["URL_DOMAIN"] = url_domain
    run = run_installer(["install", "platform"], env=env)
    assert run.returncode == 0, run.stderr
    assert "[I] install console & almon\n" in run.stdout
    assert steps(run) == PLATFORM_STEPS
    assert f'    - host: "{host}"' in run.rendered("ingress.yml")
    # The derived key reaches the ingress alone.
    assert "INGRESS_DOMAIN" not in run.rendered("auth.yml") + run.rendered("cloudform.yml")


def test_platform_failed_script_is_ignored(run_installer):
    run_installer.link_tools()
    rule = {"tool": "kubectl", "match": r"^exec ", "nth": 2, **FAIL}
    run = run_installer(["install", "platform"], env=ENV, rules=[rule])
    assert run.returncode == 0, run.stderr
    assert steps(run) == PLATFORM_STEPS
    assert "[W]" not in run.stdout
    assert "[I] platform is installed\n" in run.stdout


def test_platform_failed_manifest_ends_the_task(run_installer):
    run_installer.link_tools()
    rule = {"tool": "kubectl", "match": r"^apply -f .*/meridel\.yml_", **FAIL}
    run = run_installer(["install", "platform"], env=ENV, rules=[rule])
    assert run.returncode == 1
    assert steps(run) == PLATFORM_STEPS[:6]
    assert "[E] platform exits with error load YAML returns code 1" in run.stderr.splitlines()


# ---------------------------------------------------------------------------
# varro


@pytest.mark.parametrize("value", [None, "0", "true", " 1"])
def test_varro_is_skipped_unless_switched_on(run_installer, value):
    env = dict(ENV)
    if value is not None:
        env["VARRO_INSTALL"] = value
    run = run_installer(["install", "varro"], env=env)
    assert run.returncode == 0, run.stderr
    assert run.parts_stdout().splitlines()[-2:] == [
        "[W] varro checked failed: VARRO_INSTALL not configured, varro install skip",
        "[W] varro is skiped... ",
    ]
    assert run.calls == []


def test_varro_etcd_gets_the_host_part_unchecked(run_installer):
    run_installer.link_tools()
    env = {**ENV, "VARRO_INSTALL": "1", "URL_DOMAIN": "10.1.2.3:30080"}
    run = run_installer(["install", "varro"], env=env)
    assert run.returncode == 0, run.stderr
    assert steps(run) == [
        f"kubectl {SQL} < -- varro-console",
        "kubectl apply -f <etcd-cluster.yaml>",
        "kubectl apply -f <varro-core.yaml>",
        "kubectl apply -f <varro-console.yaml>",
        "kubectl apply -f <varro-web.yaml>",
    ]
    assert '  domain: "10.1.2.3"' in run.rendered("etcd-cluster.yaml")


def test_varro_failure_table(run_installer):
    run_installer.link_tools()
    rules = [{"tool": "kubectl", "match": r"^exec ", **FAIL},
             {"tool": "kubectl", "match": r"^apply -f .*/varro-core\.yaml_", "exit": 2}]
    run = run_installer(["install", "varro"], env={**ENV, "VARRO_INSTALL": "1"}, rules=rules)
    assert run.returncode == 1
    assert [s.split(" <")[0] for s in steps(run)] == [
        f"kubectl {SQL}", "kubectl apply -f", "kubectl apply -f"]
    assert "[E] varro exits with error load YAML returns code 2" in run.stderr.splitlines()


# ---------------------------------------------------------------------------
# fenra (no command of its own: through MOD)

FENRA_HEAD = [
    "firewall-cmd --zone=public --add-port=8099/tcp --permanent",
    "firewall-cmd --reload",
    "kubectl apply -f <fenra.yml>",
    "kubectl wait --for=condition=Ready pod/fenra-0 -norvex-system --timeout=0s",
    "kubectl exec -it fenra-0 -norvex-system -- bin/addcluster --name manager",
]
BUSINESS = ("kubectl exec -i fenra-0 -norvex-system -- bin/addcluster --name business --auth-type basic "
            "--host https://{host}:6443 --username dunmoadmin --password {password}")
TWO = json.dumps([{"username": "root", "password": "pw1", "host": "10.0.0.1"},
                  {"username": "root", "password": "pw2", "host": "10.0.0.2"}])


def run_fenra(run_installer, env=None, rules=(), timeout=120):
    run_installer.link_tools()
    return run_installer(["install"], env={**ENV, "MOD": "fenra", **(env or {})}, rules=rules, timeout=timeout)


@pytest.mark.parametrize("masters", [None, "", "{}", "[]", "null", "not json", '{"host": "10.0.0.1"}'])
def test_fenra_registers_only_the_manager_without_business_masters(run_installer, masters):
    env = {} if masters is None else {"BUSINESS_MASTERS": masters}
    run = run_fenra(run_installer, env)
    assert run.returncode == 0, run.stderr
    assert steps(run) == FENRA_HEAD
    assert "[I] fenra is installed\n" in run.stdout


@pytest.mark.parametrize("masters, host", [
    (json.dumps([{"username": "root", "password": "pw", "host": "10.0.0.1"}]), "10.0.0.1"),
    (TWO, "10.0.0.1"),
    (json.dumps([{"HOST": "master one"}]), "master one"),  # keys match in any case
])
def test_fenra_registers_the_first_business_master(run_installer, masters, host):
    password = "pa$$ w'o\"rd;$(touch /tmp/fenra-pwned)"
    run = run_fenra(run_installer, {"BUSINESS_MASTERS": masters, "FENRA_BUSINESS_PASSWORD": password})
    assert run.returncode == 0, run.stderr
    assert steps(run) == FENRA_HEAD + [BUSINESS.format(host=host, password=password)]
    # The password reaches addcluster as one argument and shows nowhere.
    assert run.calls[-1]["args"][-2:] == ["--password", password]
    echo = [l for l in run.stderr.splitlines() if "--name business" in l]
    assert len(echo) == 1 and echo[0].endswith("--username dunmoadmin --password ******"), echo
    assert password not in run.stdout + run.stderr
    assert "pa$$" not in run.stdout + run.stderr


def test_fenra_default_password_is_masked(run_installer):
    run = run_fenra(run_installer, {"BUSINESS_MASTERS": TWO})
    assert run.returncode == 0, run.stderr
    assert steps(run)[-1] == BUSINESS.format(host="10.0.0.1", password="zmr5602e19guarded")
    assert "zmr5602e19guarded" not in run.stderr + run.stdout


def test_fenra_firewall_and_registration_failures_are_ignored(run_installer):
    rules = [{"tool": "firewall-cmd", **FAIL}, {"tool": "kubectl", "match": r"^exec ", **FAIL}]
    run = run_fenra(run_installer, {"BUSINESS_MASTERS": TWO}, rules)
    assert run.returncode == 0, run.stderr
    assert len(steps(run)) == len(FENRA_HEAD) + 1
    assert "[I] fenra is installed\n" in run.stdout


def test_fenra_failed_manifest_registers_nothing(run_installer):
    rules = [{"tool": "kubectl", "match": r"^apply -f .*/fenra\.yml_", **FAIL}]
    run = run_fenra(run_installer, {"BUSINESS_MASTERS": TWO}, rules)
    assert run.returncode == 1
    assert steps(run) == FENRA_HEAD[:3]
    assert "[E] fenra exits with error load YAML returns code 1" in run.stderr.splitlines()


def test_fenra_waits_for_its_pod_then_registers_anyway(run_installer):
    rules = [{"tool": "kubectl", "match": r"^wait ", "exit": 1}]
    start = time.monotonic()
    run = run_fenra(run_installer, {"BUSINESS_MASTERS": TWO}, rules, timeout=120)
    took = time.monotonic() - start
    assert run.returncode == 0, run.stderr
    assert took >= 30
    # At once, then 2 seconds after each check that failed, for 30 seconds: on a
    # loaded machine a slow check spaces the calls more, never less.
    times = [c["time"] for c in run.calls_of("kubectl") if c["args"][:1] == ["wait"]]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert len(times) <= 17 and all(g >= 1.9 for g in gaps), gaps
    assert 25 < times[-1] - times[0] < 31, times
    assert "[W] fenra-0 is not ready after 30 seconds, registering the clusters anyway\n" in run.stdout
    assert steps(run)[-2:] == [FENRA_HEAD[-1], BUSINESS.format(host="10.0.0.1", password="zmr5602e19guarded")]


def test_fenra_stops_waiting_once_the_pod_is_ready(run_installer):
    rules = [{"tool": "kubectl", "match": r"^wait ", "nth": [1, 2], "exit": 1}]
    start = time.monotonic()
    run = run_fenra(run_installer, rules=rules)
    assert run.returncode == 0, run.stderr
    assert time.monotonic() - start >= 4
    assert [s for s in steps(run) if s.startswith("kubectl wait ")] == [FENRA_HEAD[3]] * 3
    assert "not ready" not in run.stdout


# ---------------------------------------------------------------------------
# dunmo and pipeline

DUNMO_STEPS = [f"kubectl {SQL} < -- dunmo", f"kubectl {SQL} < -- cicd", "kubectl apply -f <dunmo.yml>"]


@pytest.mark.parametrize("hostname, password, want_host", [
    (None, None, "registry.orvex.invalid"),
    ("harbor.example.com", "S3cret!x", "harbor.example.com"),
    (None, "", "registry.orvex.invalid"),
])
def test_dunmo_token_and_registry_host(run_installer, hostname, password, want_host):
    run_installer.link_tools()
    env = dict(ENV)
    if hostname is not None:
        env["HARBOR_HOSTNAME"] = hostname
    if password is not None:
        env["HARBOR_ADMIN_PASSWORD"] = password
    run = run_installer(["install", "dunmo"], env=env)
    assert run.returncode == 0, run.stderr
    assert steps(run) == DUNMO_STEPS

    pwd = "Pemorst@4719" if password is None else password
    token = base64.b64encode(f"admin:{pwd}".encode()).decode()
    manifest = run.rendered("dunmo.yml")
    assert f'  token: "{token}"' in manifest
    assert f'              value: "{want_host}"' in manifest
    # The scripts share the map: the host reaches the database too.
    assert f"('harbor', '{want_host}'," in run.calls[0]["stdin"]


def test_dunmo_failed_script_warns_and_goes_on(run_installer):
    run_installer.link_tools()
    run = run_installer(["install", "dunmo"], env=ENV,
                        rules=[{"tool": "kubectl", "match": r"^exec ", "nth": 1, **FAIL}])
    assert run.returncode == 0, run.stderr
    assert steps(run) == DUNMO_STEPS
    assert "[W] load SQL returns code 1\n" in run.stdout
    assert "[I] dunmo is installed\n" in run.stdout


def test_dunmo_failed_manifest_fails(run_installer):
    run_installer.link_tools()
    run = run_installer(["install", "dunmo"], env=ENV,
                        rules=[{"tool": "kubectl", "match": r"^apply ", "exit": 3}])
    assert run.returncode == 1
    assert "[E] dunmo exits with error load YAML returns code 3" in run.stderr.splitlines()


@pytest.mark.parametrize("rule, code, warning, error", [
    (None, 0, None, None),
    ({"tool": "kubectl", "match": r"^exec ", **FAIL}, 0, "[W] load SQL returns code 1\n", None),
    ({"tool": "kubectl", "match": r"^apply ", **FAIL}, 1, None, "[E] pipeline exits with error load YAML returns code 1"),
])
def test_pipeline_failure_table(run_installer, rule, code, warning, error):
    run_installer.link_tools()
    run = run_installer(["install", "pipeline"], env=ENV, rules=[rule] if rule else [])
    assert run.returncode == code, run.stderr
    assert steps(run) == [f"kubectl {SQL} < -- pipeline", "kubectl apply -f <pl.yml>"]
    if warning:
        assert warning in run.stdout
    else:
        assert "[W]" not in run.stdout
    if error:
        assert error in run.stderr.splitlines()


# The live line of a long wait, with a reason longer than any terminal is wide.
REFUSED = {"tool": "kubectl", "match": r"^exec ", "nth": [1, 2, 3], "exit": 1,
           "stderr": "ERROR 2003 (HY000): Can't connect to MySQL server on 'mysqlhost:3306' (111 \"Connection "
                     "refused\") while the server is starting, try again later\n"}


@pytest.mark.parametrize("columns", [40, 80, 200])
def test_a_long_wait_leaves_no_line_behind_at_any_width(run_installer, columns):
    run_installer.link_tools()
    status, screen = run_installer.in_tmux(["install", "mysql"], columns, env={"NO_COLOR": "1"}, rules=[REFUSED])
    assert status == 0, screen
    assert "[I] mysql is installed" in screen
    # Each redraw cleared what the last drew: nothing of the live line is left.
    assert "waiting for a login" not in screen, screen
    assert all(len(line) <= columns for line in screen.splitlines())
