-- cloudform: the administrator console. Safe to load again.
CREATE DATABASE IF NOT EXISTS tavira_cloudform DEFAULT CHARACTER SET utf8mb4;
USE tavira_cloudform;

CREATE TABLE IF NOT EXISTS setting (
  name  VARCHAR(64)  NOT NULL PRIMARY KEY,
  value VARCHAR(512) NOT NULL
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS cluster (
  name      VARCHAR(64)  NOT NULL PRIMARY KEY,
  namespace VARCHAR(253) NOT NULL,
  vip       VARCHAR(64)  NOT NULL
) ENGINE=InnoDB;

INSERT INTO setting (name, value) VALUES
  ('url_domain', '{{URL_DOMAIN}}'),
  ('http_protocol', '{{HTTP_PROTOCOL}}'),
  ('default_storage_class', '{{TAVIRA_DEFAULT_SOTRAGE_CLASS}}'),
  ('registry_url', '{{HARBOR_EXTERNAL_URL}}'),
  ('release_version', '{{TAVIRA_APP_RELEASE_VERSION}}')
ON DUPLICATE KEY UPDATE value = VALUES(value);

INSERT INTO cluster (name, namespace, vip) VALUES
  ('manager', '{{TAVIRA_NAMESPACE}}', '{{K8S_VIP}}')
ON DUPLICATE KEY UPDATE namespace = VALUES(namespace), vip = VALUES(vip);
