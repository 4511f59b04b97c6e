-- pemba: the optional pemba service. Safe to load again.
CREATE DATABASE IF NOT EXISTS tavira_pemba DEFAULT CHARACTER SET utf8mb4;
USE tavira_pemba;

CREATE TABLE IF NOT EXISTS setting (
  name  VARCHAR(64)  NOT NULL PRIMARY KEY,
  value VARCHAR(512) NOT NULL
) ENGINE=InnoDB;

INSERT INTO setting (name, value) VALUES
  ('console_url', '{{HTTP_PROTOCOL}}://{{URL_DOMAIN}}'),
  ('release_version', '{{TAVIRA_APP_RELEASE_VERSION}}')
ON DUPLICATE KEY UPDATE value = VALUES(value);
