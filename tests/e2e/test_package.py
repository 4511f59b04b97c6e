"""The sample installation package: every template renders with the keys that
its installer supplies, the manifests decode as Kubernetes objects, the SQL
scripts load into MariaDB (twice), the chart and the cluster script work."""

import base64
import concurrent.futures
import os
import re
import shutil
import subprocess
import tarfile
import time
from pathlib import Path

import pytest
import yaml

from conftest import PACKAGE, REPO

YAML_DIR = PACKAGE / "data" / "yaml"
SQL_DIR = PACKAGE / "data" / "sql"
CHART = PACKAGE / "data" / "chart" / "harbor-helm-1.3.6.chart"
ANSIBLE_DIR = PACKAGE / "data" / "business-data" / "ansible"

# The documented configuration keys with their defaults: what Config::All()
# hands to every installer when nothing is set.
DEFAULTS = {
    "URL_DOMAIN": "",
    "NFS_HOST": "",
    "NFS_ROOT": "/data",
    "K8S_VIP": "",
    "DATA_PATH": "/data",
    "HTTP_PROTOCOL": "http",
    "KUBECONFIG": "",
    "TAVIRA_NAMESPACE": "orvex-system",
    "MYSQL_VERSION": "8.0.20",
    "MYSQL_CLUSTER_ENABLED": "0",
    "DB_PASSWORD": "Wuxbeln@5836",
    "REDIS_PASSWORD": "tz419305",
    "TAVIRA_NODE_SELECTOR": "",
    "TAVIRA_TOLERATIONS_KEY": "node.orvex.example/tavira",
    "TAVIRA_TOLERATIONS_EFFECT": "",
    "MERIDEL_APPID": "100001",
    "MERIDEL_APP_SECRET": "5e0a9f2d71c4b8e6a3d05f9b2c7e1a48",
    "GATEWAY_PREFIX": "http://gateway.orvex.example",
    "TAVIRA_DEFAULT_SOTRAGE_CLASS": "local-path-storage",
    "VARRO_INSTALL": "0",
    "VARRO_SIGNKEY": "8c1d47b2e09a5f36d4c8b71e2a90f5c3",
    "VARRO_SIGNSECRET": "b47e02c9d8a16f53e2b9c07a4d61f8e5",
    "HARBOR_ENABLED": "1",
    "HARBOR_HOSTNAME": "",
    "HARBOR_ADMIN_PASSWORD": "Pemorst@4719",
    "HARBOR_NAMESPACE": "harbor-system",
    "HARBOR_REGISTRY_SIZE": "10Gi",
    "HARBOR_EXTERNAL_URL": "https://registry.orvex.example",
    "HARBOR_EXPOSE_TYPE": "nodePort",
    "HARBOR_TLS_CA_CRT": "",
    "HARBOR_TLS_CA_KEY": "",
    "IRLO_ENABLED": "0",
    "PEMBA_ENABLED": "2",
    "HOST_CHECK_ENABLED": "1",
    "HOST_CHECK_MIN_CPUS": "2",
    "HOST_CHECK_MIN_MEMORY_GIB": "4",
    "HOST_CHECK_MIN_DISK_GIB": "50",
    "HOST_CHECK_MASTER_PORTS": "6443,2379,2380,10250",
    "HOST_CHECK_NODE_PORTS": "10250",
    "HOST_CHECK_TIMEOUT_SECONDS": "30",
}

# A configured installation, as `install tavira` sees it after filling
# URL_DOMAIN from K8S_VIP.
CONFIGURED = {**DEFAULTS, "K8S_VIP": "10.0.0.5", "URL_DOMAIN": "10.0.0.5",
              "NFS_HOST": "10.0.0.9", "TAVIRA_NAMESPACE": "tavira-test",
              "DB_PASSWORD": "Db-secret#1", "TAVIRA_TOLERATIONS_EFFECT": "NoSchedule"}

SECRET_KEYS = ("DB_PASSWORD", "REDIS_PASSWORD", "HARBOR_ADMIN_PASSWORD", "MERIDEL_APP_SECRET",
               "VARRO_SIGNKEY", "VARRO_SIGNSECRET", "HARBOR_ADMIN_TOKEN")

RELEASE = {"TAVIRA_APP_RELEASE_VERSION": "1.3.0", "TAVIRA_APP_RELEASE_TIMESTAMP": "2022-01-06"}

ALERT_CALLBACK = ("- path_prefix: /alertmanager\n  scheme: %s\n  timeout: 10s\n"
                  "  api_version: v1\n  static_configs:\n  - targets:\n    - %s")


def b64(text):
    return base64.b64encode(text.encode()).decode()


def host_part(cfg):
    return cfg["URL_DOMAIN"].split(":", 1)[0]


def images():
    doc = yaml.safe_load((PACKAGE / "config" / "images.yml").read_text())
    return {e["key"]: e["image"] for e in doc["images"]}


# What each installer adds to the map of Config::All(), in the order it adds it.
PARTS = {
    "release": lambda cfg: RELEASE,
    "images": lambda cfg: images(),
    "mysql": lambda cfg: {"MYSQL_HOST_PORT": "3306"},
    "redis": lambda cfg: {"REDIS_HOST_PORT": "6379"},
    "harbor": lambda cfg: {
        "HARBOR_NODEPORT": "30443", "HARBOR_NODEPORT_INSECURITY": "30080",
        "HARBOR_NODEPORT_NOTARY": "30043",
        "HARBOR_TLS_COMMON_NAME": cfg["HARBOR_EXTERNAL_URL"].removeprefix("https://").split(":")[0],
        "HARBOR_TLS_SECRET": ""},
    "ingress": lambda cfg: {"INGRESS_DOMAIN": host_part(cfg)},
    "dunmo": lambda cfg: {"HARBOR_ADMIN_TOKEN": b64("admin:" + cfg["HARBOR_ADMIN_PASSWORD"]),
                          "HARBOR_HOSTNAME": cfg["HARBOR_HOSTNAME"] or "registry.orvex.invalid"},
    "osmer": lambda cfg: {"NOW_TIME": str(int(time.time())),
                          "OSMER_ALERT_CALLBACK_DATA": b64(ALERT_CALLBACK % (
                              cfg["HTTP_PROTOCOL"], cfg["URL_DOMAIN"]))},
    "alias": lambda cfg: {"ALIAS_HOSTNAME": host_part(cfg) or "no.need.alias"},
}

APPLIED = ("release", "images")  # LoadYAML adds these
OSMER_YAML = ("osmer", "release", "images", "alias")

# Every package template and the parts of its placeholder map; None stands for
# a map that does not start from the configuration (nfs-server.yml).
TEMPLATES = {
    "yaml/local-path-storage.yaml": APPLIED,
    "yaml/harbor.yml": ("harbor",),  # LoadChart adds neither release nor images
    "yaml/db.yml": ("images", "mysql"),
    "yaml/db-cluster-operator.yaml": ("images",),
    "yaml/db-cluster-mysql.yaml": ("images",),
    "yaml/redis.yml": ("images", "redis"),
    "yaml/nfs-server.yml": (None, "release", "images"),
    "yaml/nfs-client.yml": APPLIED,
    "yaml/ingress.yml": ("ingress",) + APPLIED,
    "yaml/meridel.yml": APPLIED,
    "yaml/cloudform.yml": APPLIED,
    "yaml/auth.yml": APPLIED,
    "yaml/etcd-cluster.yaml": ("ingress",) + APPLIED,
    "yaml/varro-core.yaml": APPLIED,
    "yaml/varro-console.yaml": APPLIED,
    "yaml/varro-web.yaml": APPLIED,
    "yaml/fenra.yml": APPLIED,
    "yaml/dunmo.yml": ("dunmo",) + APPLIED,
    "yaml/pl.yml": APPLIED,
    **{f"yaml/{c}.yml": APPLIED for c in ("irlo", "zookeeper", "kafka", "logstash",
                                           "elasticsearch", "pemba", "pemba-web")},
    **{f"yaml/{c}.yml": OSMER_YAML for c in (
        "osmer", "osmer-agent", "osmer-alarm", "osmer-alertmanager", "osmer-operator",
        "osmer-alert-callback", "osmer-agent-irlo", "es-prometheus-exporter")},
    **{f"sql/{s}.sql": ("release",) for s in ("auth", "cloudform", "meridel", "audit",
                                              "varro-console", "pl", "irlo", "pemba")},
    "sql/dunmo.sql": ("dunmo", "release"),
    "sql/cicd.sql": ("dunmo", "release"),
    **{f"sql/{s}.sql": ("osmer", "release") for s in (
        "osmer", "osmer_tpl", "osmer_exporter", "osmer_metric")},
}

YAML_TEMPLATES = sorted(t for t in TEMPLATES if t.startswith("yaml/"))
MANIFESTS = [t for t in YAML_TEMPLATES if t != "yaml/harbor.yml"]  # harbor.yml: Helm values
SQL_TEMPLATES = sorted(t for t in TEMPLATES if t.startswith("sql/"))


def placeholder_map(template, cfg):
    parts = TEMPLATES[template]
    mapping = {} if parts[0] is None else dict(cfg)
    for part in parts:
        if part is not None:
            mapping.update(PARTS[part](cfg))
    return mapping


def render(text, mapping):
    for key, value in mapping.items():
        text = text.replace("{{" + key + "}}", value)
    return text


def rendered(template, cfg=DEFAULTS):
    text = (PACKAGE / "data" / template).read_text(encoding="utf-8")
    return render(text, placeholder_map(template, cfg))


def documents(text):
    return [d for d in yaml.safe_load_all(text) if d is not None]


def strings(node):
    """Every string in a parsed YAML tree, keys included."""
    if isinstance(node, dict):
        for k, v in node.items():
            yield from strings(k)
            yield from strings(v)
    elif isinstance(node, list):
        for v in node:
            yield from strings(v)
    elif isinstance(node, str):
        yield node


# ---------------------------------------------------------------------------
# Layout


def test_package_holds_every_file_the_installers_use():
    on_disk = {f"{d}/{p.name}" for d in ("yaml", "sql") for p in (PACKAGE / "data" / d).iterdir()}
    assert on_disk == set(TEMPLATES)
    for path in ("config/images.yml", "data/chart/harbor-helm-1.3.6.chart",
                 "data/business-data/ansible/config", "data/volume/logstash_config/logstash.conf"):
        assert (PACKAGE / path).is_file(), path
    for path in ("data/business-data/ansible/k8s-install.sh", "data/bin/kubectl",
                 "data/bin/docker", "data/bin/helm"):
        assert os.access(PACKAGE / path, os.X_OK), f"{path} is not executable"


def test_image_list_is_well_formed_and_every_image_is_used():
    doc = yaml.safe_load((PACKAGE / "config" / "images.yml").read_text())
    keys = [e["key"] for e in doc["images"]]
    assert len(keys) == len(set(keys))
    assert all(e["image"] and ":" in e["image"] for e in doc["images"])
    assert not set(keys) & set(DEFAULTS), "an image key would override a setting"
    texts = "".join((YAML_DIR / t.split("/", 1)[1]).read_text() for t in YAML_TEMPLATES)
    assert [k for k in keys if "{{" + k + "}}" not in texts] == []


@pytest.mark.parametrize("tool", ["kubectl", "docker", "helm"])
def test_package_tools_are_plain_stand_ins(tool):
    res = subprocess.run([str(PACKAGE / "data" / "bin" / tool), "version"],
                         capture_output=True, text=True, timeout=10)
    assert res.returncode == 1
    assert "sample installation package carries no real " + tool in res.stderr


# ---------------------------------------------------------------------------
# Rendering


@pytest.mark.parametrize("cfg", [DEFAULTS, CONFIGURED], ids=["defaults", "configured"])
@pytest.mark.parametrize("template", sorted(TEMPLATES))
def test_template_renders_completely(template, cfg):
    text = rendered(template, cfg)
    assert "{{" not in text, f"placeholder left unfilled: {text[text.index('{{'):][:60]}"
    if template.startswith("yaml/"):
        assert documents(text), "no YAML document"


@pytest.mark.parametrize("template", YAML_TEMPLATES)
def test_placeholders_are_quoted_scalars(template):
    """Any value (short of a double quote or backslash) keeps the YAML valid and
    lands whole in one string."""
    raw = (YAML_DIR / template.split("/", 1)[1]).read_text()
    mapping = {k: f"@{k}: #1 [a] {{b}} &c *d !e %f |g >h 'i" for k in
               placeholder_map(template, DEFAULTS)}
    found = "\n".join(strings(documents(render(raw, mapping))))
    for key, marker in mapping.items():
        assert found.count(marker) == raw.count("{{" + key + "}}"), key


@pytest.mark.parametrize("template", MANIFESTS)
def test_secrets_only_in_secret_objects(template):
    raw = (YAML_DIR / template.split("/", 1)[1]).read_text()
    mapping = {k: f"marker-{k}" for k in placeholder_map(template, DEFAULTS)}
    for doc in documents(render(raw, mapping)):
        if doc["kind"] == "Secret":
            continue
        text = "\n".join(strings(doc))
        leaked = [k for k in SECRET_KEYS if f"marker-{k}" in text]
        assert leaked == [], f"{doc['kind']}/{doc['metadata']['name']} holds {leaked}"


@pytest.mark.parametrize("template", SQL_TEMPLATES)
def test_no_secrets_in_sql(template):
    raw = (SQL_DIR / template.split("/", 1)[1]).read_text()
    assert [k for k in SECRET_KEYS if "{{" + k + "}}" in raw] == []


def kubectl_decode(path, env):
    """Decodes every object of a manifest into its typed form, without a cluster.

    `set image --local` converts each object through kubectl's scheme: a field
    of the wrong type or an unknown kind fails to decode. Objects without a pod
    template are then refused with one line each, which is fine here.
    """
    res = subprocess.run(["kubectl", "set", "image", "--local", "-f", str(path),
                          "*=registry.orvex.example/probe:1", "-o", "name"],
                         capture_output=True, text=True, timeout=60, env=env)
    names = res.stdout.split()
    # One "error: ..." message per object, long ones wrapped over two lines.
    messages = [" ".join(m.split()) for m in re.split(r"(?m)^error: ", res.stderr) if m.strip()]
    refused = [m for m in messages if "the object is not a pod or does not have a pod template" in m]
    problems = [m for m in messages if m not in refused]
    return names, refused, problems


@pytest.fixture(scope="module")
def kubectl_env(tmp_path_factory):
    if shutil.which("kubectl") is None:
        pytest.skip("kubectl is not installed")
    home = tmp_path_factory.mktemp("kubectl-home")
    # No cluster: a kubectl that asks a server for its version finds a closed
    # loopback port.
    config = home / "kubeconfig"
    config.write_text(yaml.safe_dump({
        "apiVersion": "v1", "kind": "Config", "current-context": "none",
        "clusters": [{"name": "none", "cluster": {"server": "https://127.0.0.1:1"}}],
        "contexts": [{"name": "none", "context": {"cluster": "none", "user": "none"}}],
        "users": [{"name": "none", "user": {}}]}))
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home),
            "KUBECONFIG": str(config)}


@pytest.fixture(scope="module")
def decoded_manifests(kubectl_env, tmp_path_factory):
    """kubectl's verdict on every rendered manifest, asked for all at once."""
    out = tmp_path_factory.mktemp("manifests")
    paths = {}
    for template in MANIFESTS:
        paths[template] = out / Path(template).name
        paths[template].write_text(rendered(template))
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        verdicts = pool.map(lambda t: kubectl_decode(paths[t], kubectl_env), MANIFESTS)
        return {t: (paths[t], v) for t, v in zip(MANIFESTS, verdicts)}


@pytest.mark.parametrize("template", MANIFESTS)
def test_manifest_decodes_with_kubectl(template, decoded_manifests):
    path, (names, refused, problems) = decoded_manifests[template]
    docs = documents(path.read_text())
    for doc in docs:
        assert doc.get("apiVersion") and doc.get("kind") and doc["metadata"].get("name"), doc
    assert problems == []
    assert len(names) + len(refused) == len(docs)


def test_kubectl_check_catches_a_wrongly_typed_field(kubectl_env, tmp_path):
    bad = tmp_path / "bad.yml"
    bad.write_text(rendered("yaml/redis.yml").replace("containerPort: 6379",
                                                      'containerPort: "6379"'))
    _, _, problems = kubectl_decode(bad, kubectl_env)
    assert any("cannot unmarshal string" in p for p in problems)


def find(docs, kind, name):
    hits = [d for d in docs if d["kind"] == kind and d["metadata"]["name"] == name]
    assert len(hits) == 1, f"{kind}/{name}"
    return hits[0]


@pytest.mark.parametrize("template", ["yaml/db.yml", "yaml/db-cluster-mysql.yaml"])
def test_database_manifests_give_db_mysql_0_and_mysqlhost(template):
    docs = documents(rendered(template, CONFIGURED))
    sts = find(docs, "StatefulSet", "db-mysql")
    svc = find(docs, "Service", "mysqlhost")
    secret = find(docs, "Secret", "db-mysql-secret")
    assert sts["metadata"]["namespace"] == svc["metadata"]["namespace"] == "tavira-test"
    assert sts["spec"]["serviceName"] == "mysqlhost" and sts["spec"]["replicas"] >= 1
    assert svc["spec"]["selector"].items() <= sts["spec"]["template"]["metadata"]["labels"].items()
    container = sts["spec"]["template"]["spec"]["containers"][0]
    assert container["image"] == images()["MYSQL_IMAGE"]
    assert secret["stringData"]["root-password"] == "Db-secret#1"
    env = {e["name"]: e for e in container["env"]}
    assert env["MYSQL_ROOT_PASSWORD"]["valueFrom"]["secretKeyRef"]["name"] == "db-mysql-secret"


def test_fixed_names_that_the_installers_address():
    fenra = find(documents(rendered("yaml/fenra.yml", CONFIGURED)), "StatefulSet", "fenra")
    assert fenra["metadata"]["namespace"] == "orvex-system"  # fixed in the addcluster commands

    sc = find(documents(rendered("yaml/local-path-storage.yaml", CONFIGURED)),
              "StorageClass", "local-path-storage")
    assert sc["provisioner"]

    docs = documents(rendered("yaml/osmer-alert-callback.yml", CONFIGURED))
    secret = find(docs, "Secret", "osmer-additional-alert-configs")
    assert secret["metadata"]["namespace"] == "monitoring"
    decoded = base64.b64decode(secret["data"]["osmer-prometheus-additional.yaml"]).decode()
    assert yaml.safe_load(decoded)[0]["static_configs"][0]["targets"] == ["10.0.0.5"]

    ingress = find(documents(rendered("yaml/ingress.yml", {**CONFIGURED,
                                                           "URL_DOMAIN": "console.orvex.example:8443"})),
                   "Ingress", "tavira-console")
    assert ingress["spec"]["rules"][0]["host"] == "console.orvex.example"


# ---------------------------------------------------------------------------
# SQL against MariaDB


def row_counts(mariadb):
    """Exact row count of every table of the package's databases."""
    tables = mariadb.query(
        "SELECT table_schema, table_name FROM information_schema.tables"
        " WHERE table_schema LIKE 'tavira\\_%' OR table_schema = 'varro_console'")
    return {(s, t): int(mariadb.query(f"SELECT COUNT(*) FROM `{s}`.`{t}`")[0][0])
            for s, t in tables}


def test_sql_scripts_load_twice_and_values_arrive(mariadb, tmp_path):
    cfg = {**CONFIGURED, "URL_DOMAIN": "console.orvex.example", "HARBOR_HOSTNAME": "hub.orvex.example"}
    for template in SQL_TEMPLATES:
        script = tmp_path / Path(template).name
        script.write_text(rendered(template, cfg))
        res = mariadb.load(script)
        assert res.returncode == 0, f"{template}: {res.stderr}"

    # Loading everything again neither fails nor adds rows.
    before = row_counts(mariadb)
    assert before
    for template in SQL_TEMPLATES:
        res = mariadb.load(tmp_path / Path(template).name)
        assert res.returncode == 0, f"{template} (second load): {res.stderr}"
    assert row_counts(mariadb) == before

    def setting(db, name):
        return mariadb.query(f"SELECT value FROM setting WHERE name = '{name}'", db)

    assert setting("tavira_auth", "console_url") == [("http://console.orvex.example",)]
    assert setting("tavira_auth", "release_version") == [("1.3.0",)]
    assert setting("tavira_cloudform", "default_storage_class") == [("local-path-storage",)]
    assert mariadb.query("SELECT namespace, vip FROM cluster", "tavira_cloudform") == [
        ("tavira-test", "10.0.0.5")]
    assert mariadb.query("SELECT host, credential_secret FROM registry", "tavira_dunmo") == [
        ("hub.orvex.example", "dunmo-registry-auth")]
    assert setting("tavira_cicd", "registry_host") == [("hub.orvex.example",)]
    installed_at = int(setting("tavira_osmer", "installed_at")[0][0])
    assert abs(installed_at - time.time()) < 600
    assert mariadb.query("SELECT DISTINCT namespace FROM exporter", "tavira_osmer") == [
        ("tavira-test",)]


# ---------------------------------------------------------------------------
# The chart


def chart_members():
    with tarfile.open(CHART, "r:gz") as tar:
        return {m.name: (tar.extractfile(m).read() if m.isfile() else None)
                for m in tar.getmembers()}


def test_chart_is_a_helm_chart_archive():
    members = chart_members()
    chart = yaml.safe_load(members["harbor/Chart.yaml"])
    assert (chart["name"], str(chart["version"])) == ("harbor", "1.3.6")
    assert any(n.startswith("harbor/templates/") and n.endswith(".yaml") for n in members)
    assert all(n == "harbor" or n.startswith("harbor/") for n in members)


def test_values_template_only_sets_values_the_chart_has():
    values = yaml.safe_load(chart_members()["harbor/values.yaml"])
    given = yaml.safe_load(rendered("yaml/harbor.yml"))

    def missing(given, known, path=""):
        for key, value in given.items():
            if key not in known:
                yield path + key
            elif isinstance(value, dict):
                yield from missing(value, known[key], path + key + ".")

    assert list(missing(given, values)) == []
    assert given["expose"]["nodePort"]["ports"]["https"]["nodePort"] == "30443"


def test_chart_script_rebuilds_the_committed_archive(tmp_path):
    out = tmp_path / "chart.tgz"
    subprocess.run([str(REPO / "scripts" / "make-sample-chart.sh"), str(out)], check=True,
                   capture_output=True, timeout=60)
    assert out.read_bytes() == CHART.read_bytes(), \
        "package chart is stale: run scripts/make-sample-chart.sh"


# ---------------------------------------------------------------------------
# The cluster script

INVENTORY = """[master]
10.0.0.1 ansible_ssh_user=root ansible_ssh_pass="pa\\"ss" ansible_become_pass="pa\\"ss"
10.0.0.2 ansible_ssh_user=root ansible_ssh_pass="x" ansible_become_pass="x"

[node]

[version]
k8s_version=1.19.4

[docker]
docker_image_path=/var/lib/docker
"""


@pytest.fixture
def cluster_script(tmp_path):
    work = tmp_path / "ansible"
    shutil.copytree(ANSIBLE_DIR, work)

    def run(inventory=None, path=os.environ.get("PATH", "/usr/bin:/bin")):
        if inventory is not None:
            (work / "config").write_text(inventory)
        return subprocess.run(["bash", "-c", f"cd {work};./k8s-install.sh"],
                              capture_output=True, text=True, timeout=120,
                              env={"PATH": path, "HOME": str(tmp_path)})

    return run


@pytest.fixture
def ansible():
    if shutil.which("ansible-inventory") is None:
        pytest.skip("ansible-inventory is not installed")


def test_cluster_script_accepts_the_installers_inventory(ansible, cluster_script):
    res = cluster_script(INVENTORY)
    assert res.returncode == 0, res.stderr
    assert "2 master(s)" in res.stdout
    assert "installs no Kubernetes cluster" in res.stdout
    assert 'pa"ss' not in res.stdout + res.stderr  # the listing with passwords is not shown


@pytest.mark.parametrize("inventory, message", [
    ("[master\n10.0.0.1 ansible_ssh_pass=\n", "cannot read the inventory"),
    (None, "lists no master"),  # the shipped inventory
])
def test_cluster_script_rejects_a_bad_inventory(ansible, cluster_script, inventory, message):
    res = cluster_script(inventory)
    assert res.returncode != 0
    assert message in res.stderr


def test_cluster_script_without_ansible(cluster_script, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for tool in ("bash", "dirname", "grep"):
        (bindir / tool).symlink_to(shutil.which(tool))
    res = cluster_script(INVENTORY, path=str(bindir))
    assert res.returncode == 0, res.stderr
    assert "ansible-inventory is not installed" in res.stdout


# ---------------------------------------------------------------------------
# With the real installer


INSTALLER_RUNS = [
    # dry-run covers what `install tavira` renders, with every switch on
    (["install", "tavira", "--dry-run"], {"MYSQL_CLUSTER_ENABLED": "1"}),
    (["install", "tavira", "--dry-run"], {}),
    # the rest has no dry-run: its commands go to the fake kubectl
    (["install"], {"MOD": "pemba,varro,fenra,pipeline,nfs"}),
]


def test_installer_renders_every_template_completely(run_installer):
    base = {"K8S_VIP": "10.0.0.5", "NFS_HOST": "10.0.0.9", "IRLO_ENABLED": "1",
            "PEMBA_ENABLED": "1", "VARRO_INSTALL": "1"}
    seen = set()
    for args, env in INSTALLER_RUNS:
        run = run_installer(args, env={**base, **env})
        assert run.returncode == 0, run.stderr
        for out in run.scratch.glob("*.tmp"):
            name = out.name.rsplit("_", 1)[0]
            kind = "sql" if name.endswith(".sql") else "yaml"
            seen.add(f"{kind}/{name}")
            text = out.read_text()
            assert "{{" not in text, f"{name}: {text[text.index('{{'):][:60]}"
            if kind == "yaml":
                assert documents(text)
    assert seen == set(TEMPLATES)
