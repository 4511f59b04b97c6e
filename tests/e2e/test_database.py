"""Tasks mysql, mysql-cluster and redis against the fake cluster (the failure
table), and mysql and platform against a real MariaDB through the fake
`kubectl exec`, with a password that a shell would love to misread."""

import re
import threading
import time

import pytest

from conftest import EXEC_ON_HOST, without_hints

ENV = {"NO_COLOR": "1"}
DB_PASSWORD = "Wuxbeln@5836"  # the documented default
FIREWALL = ["firewall-cmd --zone=public --add-port=3306/tcp --permanent", "firewall-cmd --reload"]
MYSQL_CHECK = f"kubectl exec -i db-mysql-0 -norvex-system -- mysql -hmysqlhost -p{DB_PASSWORD}"
CLUSTER_CHECK = f"kubectl exec -i db-mysql-0 -norvex-system -- mysql -hmysqlhost -uroot -p{DB_PASSWORD}"
FAIL = {"exit": 1, "stderr": "boom\n"}
TRICKY = "pa$$ w'o\"rd;$(touch {marker})"


def echo_lines(run):
    """The runners' echo lines: a date, a time, then "bash -c" and the command."""
    return [l.split(" bash -c ", 1)[1] for l in run.stderr.splitlines()
            if re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d bash -c ", l)]


# ---------------------------------------------------------------------------
# mysql


def test_mysql_applies_then_waits_for_a_login(run_installer):
    run_installer.link_tools()
    # The first two checks find no server yet.
    rules = [{"tool": "kubectl", "match": r"^exec ", "nth": [1, 2], "exit": 1}]
    start = time.monotonic()
    run = run_installer(["install", "mysql"], env=ENV, rules=rules)
    took = time.monotonic() - start
    assert run.returncode == 0, run.stderr
    assert run.steps() == FIREWALL + ["kubectl apply -f <db.yml>"] + [MYSQL_CHECK] * 3
    assert took >= 5.5  # checks at 2, 4 and 6 seconds
    manifest = run.rendered("db.yml")
    assert '              value: "3306"' in manifest
    assert '          image: "registry.orvex.example/library/mysql:8.0.20"' in manifest
    # The checks' echo lines hide the password; the checks get the real one.
    checks = [l for l in echo_lines(run) if "db-mysql-0" in l]
    assert checks == ["kubectl exec db-mysql-0 -norvex-system -- mysql -hmysqlhost -p******"] * 3
    assert DB_PASSWORD not in run.stderr + run.stdout


def test_mysql_ignores_the_firewall(run_installer):
    run_installer.link_tools()
    run = run_installer(["install", "mysql"], env=ENV, rules=[{"tool": "firewall-cmd", **FAIL}])
    assert run.returncode == 0, run.stderr
    assert run.steps() == FIREWALL + ["kubectl apply -f <db.yml>", MYSQL_CHECK]


def test_mysql_rejected_manifest_cancels_the_wait(run_installer):
    run_installer.link_tools()
    run = run_installer(["install", "mysql"], env=ENV, rules=[{"tool": "kubectl", "match": r"^apply ", **FAIL}])
    assert run.returncode == 1
    assert run.steps() == FIREWALL + ["kubectl apply -f <db.yml>"]  # not a single check
    err = run.stderr.splitlines()
    assert any(l.endswith(" exit status 1") for l in err), run.stderr
    assert any(l.endswith(" exit 1") for l in err), run.stderr
    assert without_hints(run.stderr)[-1] == "[E] mysql exits with error context canceled"


def test_mysql_missing_template_fails_after_the_firewall(run_installer):
    run_installer.link_tools()
    (run_installer.pkg / "data/yaml/db.yml").unlink()
    # The gate names a missing file first; past it, the task fails on its own.
    run = run_installer(["install", "mysql", "--skip-check"], env=ENV)
    assert run.returncode == 1
    assert run.steps() == FIREWALL
    assert re.search(r"^\[E\] mysql exits with error open .*/data/yaml/db\.yml: No such file or directory$",
                     run.stderr, re.M), run.stderr


# ---------------------------------------------------------------------------
# mysql-cluster: bare kubectl from the search path


def test_mysql_cluster_operator_then_cluster_then_login(run_installer):
    run = run_installer(["install", "mysql-cluster"], env=ENV)
    assert run.returncode == 0, run.stderr
    assert run.steps() == FIREWALL + ["kubectl apply -f <db-cluster-operator.yaml>",
                                      "kubectl apply -f <db-cluster-mysql.yaml>", CLUSTER_CHECK]
    assert [l for l in echo_lines(run) if "db-mysql-0" in l] == [
        "kubectl exec db-mysql-0 -norvex-system -- mysql -hmysqlhost -uroot -p******"]


@pytest.mark.parametrize("nth, applied, error", [
    (1, ["kubectl apply -f <db-cluster-operator.yaml>"], "exit status 1"),
    (2, ["kubectl apply -f <db-cluster-operator.yaml>", "kubectl apply -f <db-cluster-mysql.yaml>"],
     "context canceled"),
])
def test_mysql_cluster_failed_apply(run_installer, nth, applied, error):
    rule = {"tool": "kubectl", "match": r"^apply ", "nth": nth, **FAIL}
    run = run_installer(["install", "mysql-cluster"], env=ENV, rules=[rule])
    assert run.returncode == 1
    assert run.steps() == FIREWALL + applied
    assert without_hints(run.stderr)[-1] == f"[E] mysql-cluster exits with error {error}"


# ---------------------------------------------------------------------------
# redis: no command of its own, through MOD; no firewall, no wait


@pytest.mark.parametrize("rule, code, error", [
    (None, 0, None),
    ({"tool": "kubectl", "match": r"^apply ", "exit": 3}, 1, "[E] redis exits with error create redis returns code 3"),
])
def test_redis_applies_once(run_installer, rule, code, error):
    run = run_installer(["install"], env={**ENV, "MOD": "redis"}, rules=[rule] if rule else [])
    assert run.returncode == code, run.stderr
    assert run.steps() == ["kubectl apply -f <redis.yml>"]
    assert '              value: "6379"' in run.rendered("redis.yml")
    if error:
        assert without_hints(run.stderr)[-1] == error


# ---------------------------------------------------------------------------
# A real MariaDB behind the fake `kubectl exec`

PLATFORM_DATABASES = ("tavira_auth", "tavira_cloudform", "tavira_meridel", "tavira_audit")


def db_run(run_installer, mariadb, args, env, timeout=120):
    run_installer.link_tools()
    return run_installer(args, env={**ENV, **env}, rules=[EXEC_ON_HOST], netns=mariadb.netns,
                         hosts=["127.0.0.1 mysqlhost"], timeout=timeout)


def test_mysql_succeeds_once_the_server_accepts_the_login(run_installer, mariadb):
    mariadb.set_root_password("not-yet")
    timer = threading.Timer(5, mariadb.set_root_password, args=("later-pw",))
    start = time.monotonic()
    timer.start()
    try:
        run = db_run(run_installer, mariadb, ["install", "mysql"], {"DB_PASSWORD": "later-pw"})
    finally:
        timer.cancel()
        timer.join()
    took = time.monotonic() - start
    assert run.returncode == 0, run.stderr
    assert took >= 5
    checks = [s for s in run.steps() if s.startswith("kubectl exec ")]
    assert len(checks) >= 2  # the ones before second 5 were refused
    assert "[I] mysql is installed\n" in run.stdout


def test_platform_loads_its_scripts_with_the_placeholders_filled(run_installer, mariadb):
    mariadb.set_root_password(DB_PASSWORD)
    for db in PLATFORM_DATABASES:
        mariadb.query(f"DROP DATABASE IF EXISTS {db}")
    env = {"URL_DOMAIN": "console.example.com:30080", "K8S_VIP": "192.0.2.10", "TAVIRA_NAMESPACE": "tavira-ns"}
    run = db_run(run_installer, mariadb, ["install", "platform"], env)
    assert run.returncode == 0, run.stderr

    def setting(db, name):
        return mariadb.query(f"SELECT value FROM setting WHERE name = '{name}'", db)

    assert setting("tavira_auth", "console_url") == [("http://console.example.com:30080",)]
    assert setting("tavira_auth", "release_version") == [("1.3.0",)]
    assert setting("tavira_cloudform", "url_domain") == [("console.example.com:30080",)]
    assert mariadb.query("SELECT namespace, vip FROM cluster", "tavira_cloudform") == [("tavira-ns", "192.0.2.10")]
    assert mariadb.query("SELECT prefix, app_id FROM gateway", "tavira_meridel") == [
        ("http://gateway.orvex.example", "100001")]
    assert setting("tavira_audit", "retention_days") == [("180",)]
    # No placeholder was left for the server.
    assert not any("{{" in (c.get("stdin") or "") for c in run.calls)


# Configuration values stand inside the scripts' quoted strings: quotes and
# backslashes in them reach the server as data, never as SQL.
def test_values_in_the_scripts_stay_data(run_installer, mariadb):
    mariadb.set_root_password(DB_PASSWORD)
    for db in PLATFORM_DATABASES:
        mariadb.query(f"DROP DATABASE IF EXISTS {db}")
    prefix = "http://gw.example/x'); DROP DATABASE tavira_auth; -- "
    registry = "https://registry.example\\'); DROP DATABASE tavira_audit; -- "
    env = {"GATEWAY_PREFIX": prefix, "HARBOR_EXTERNAL_URL": registry, "K8S_VIP": "192.0.2.10"}
    run = db_run(run_installer, mariadb, ["install", "platform"], env)
    assert run.returncode == 0, run.stderr
    assert mariadb.query("SELECT prefix FROM gateway", "tavira_meridel") == [(prefix,)]
    assert mariadb.query("SELECT value FROM setting WHERE name = 'registry_url'", "tavira_cloudform") == [
        (registry,)]
    databases = {row[0] for row in mariadb.query("SHOW DATABASES")}
    assert set(PLATFORM_DATABASES) <= databases


def test_a_shell_hostile_password_works_end_to_end_and_stays_hidden(run_installer, mariadb, tmp_path):
    marker = tmp_path / "pwned"
    password = TRICKY.format(marker=marker)
    mariadb.set_root_password(password)
    for db in PLATFORM_DATABASES:
        mariadb.query(f"DROP DATABASE IF EXISTS {db}")
    env = {"DB_PASSWORD": password, "MOD": "mysql,platform", "LOG_LEVEL": "debug", "K8S_VIP": "192.0.2.10"}
    run = db_run(run_installer, mariadb, ["install"], env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert not marker.exists()

    # The server got every script: the login and the loads used the real password.
    assert mariadb.query("SELECT COUNT(*) FROM setting", "tavira_audit") == [("2",)]
    execs = [c["args"] for c in run.calls if c["tool"] == "kubectl" and c["args"][0] == "exec"]
    assert execs[0][-1] == "-p" + password
    assert all(("-p" + password) in a for a in execs)

    # The structured log (on stdout too) and whatever its file holds.
    log = "".join(f.read_text(errors="replace") for f in (run.pkg / "bin" / "logs").glob("orvex*"))
    for where, text in (("stdout", run.stdout), ("stderr", run.stderr), ("log", log)):
        assert password not in text, where
        assert "pa$$" not in text, where
    assert "[I] DB_PASSWORD=******\n" in run.stdout
    assert any(l.endswith("-- mysql -hmysqlhost -p******") for l in echo_lines(run))
