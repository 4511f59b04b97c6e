-- varro-console: the API gateway's management service. The signing key and
-- secret stay in the varro-sign Secret. Safe to load again.
CREATE DATABASE IF NOT EXISTS varro_console DEFAULT CHARACTER SET utf8mb4;
USE varro_console;

CREATE TABLE IF NOT EXISTS setting (
  name  VARCHAR(64)  NOT NULL PRIMARY KEY,
  value VARCHAR(512) NOT NULL
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS route (
  id       BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  host     VARCHAR(253) NOT NULL,
  path     VARCHAR(512) NOT NULL,
  upstream VARCHAR(512) NOT NULL,
  UNIQUE KEY uk_route (host, path)
) ENGINE=InnoDB;

INSERT INTO setting (name, value) VALUES
  ('url_domain', '{{URL_DOMAIN}}'),
  ('release_version', '{{TAVIRA_APP_RELEASE_VERSION}}')
ON DUPLICATE KEY UPDATE value = VALUES(value);
