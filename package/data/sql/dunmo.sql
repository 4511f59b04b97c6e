-- dunmo: the container service and its image registry. The registry's
-- credentials stay in the dunmo-registry-auth Secret; the row names it.
-- Safe to load again.
CREATE DATABASE IF NOT EXISTS tavira_dunmo DEFAULT CHARACTER SET utf8mb4;
USE tavira_dunmo;

CREATE TABLE IF NOT EXISTS registry (
  name              VARCHAR(64)  NOT NULL PRIMARY KEY,
  host              VARCHAR(253) NOT NULL,
  url               VARCHAR(512) NOT NULL,
  credential_secret VARCHAR(253) NOT NULL
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS setting (
  name  VARCHAR(64)  NOT NULL PRIMARY KEY,
  value VARCHAR(512) NOT NULL
) ENGINE=InnoDB;

INSERT INTO registry (name, host, url, credential_secret) VALUES
  ('harbor', '{{HARBOR_HOSTNAME}}', '{{HARBOR_EXTERNAL_URL}}', 'dunmo-registry-auth')
ON DUPLICATE KEY UPDATE host = VALUES(host), url = VALUES(url),
  credential_secret = VALUES(credential_secret);

INSERT INTO setting (name, value) VALUES
  ('namespace', '{{TAVIRA_NAMESPACE}}'),
  ('release_version', '{{TAVIRA_APP_RELEASE_VERSION}}')
ON DUPLICATE KEY UPDATE value = VALUES(value);
