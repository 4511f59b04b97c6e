-- osmer: the monitoring service. NOW_TIME is the install time (Unix seconds).
-- Safe to load again.
CREATE DATABASE IF NOT EXISTS tavira_osmer DEFAULT CHARACTER SET utf8mb4;
USE tavira_osmer;

CREATE TABLE IF NOT EXISTS setting (
  name  VARCHAR(64)  NOT NULL PRIMARY KEY,
  value VARCHAR(512) NOT NULL
) ENGINE=InnoDB;

INSERT INTO setting (name, value) VALUES
  ('console_url', '{{HTTP_PROTOCOL}}://{{URL_DOMAIN}}'),
  ('installed_at', '{{NOW_TIME}}'),
  ('release_version', '{{TAVIRA_APP_RELEASE_VERSION}}')
ON DUPLICATE KEY UPDATE value = VALUES(value);
