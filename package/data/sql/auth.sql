-- auth: sign-in and users of the console. Safe to load again.
CREATE DATABASE IF NOT EXISTS tavira_auth DEFAULT CHARACTER SET utf8mb4;
USE tavira_auth;

CREATE TABLE IF NOT EXISTS setting (
  name  VARCHAR(64)  NOT NULL PRIMARY KEY,
  value VARCHAR(512) NOT NULL
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS app_user (
  id         BIGINT      NOT NULL AUTO_INCREMENT PRIMARY KEY,
  login      VARCHAR(64) NOT NULL UNIQUE,
  role       VARCHAR(32) NOT NULL,
  created_at TIMESTAMP   NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB;

INSERT INTO setting (name, value) VALUES
  ('console_url', '{{HTTP_PROTOCOL}}://{{URL_DOMAIN}}'),
  ('admin_path', '/almon'),
  ('release_version', '{{TAVIRA_APP_RELEASE_VERSION}}'),
  ('release_date', '{{TAVIRA_APP_RELEASE_TIMESTAMP}}')
ON DUPLICATE KEY UPDATE value = VALUES(value);

-- The administrator signs in first with a one-time link; no password is stored here.
INSERT INTO app_user (login, role) VALUES ('admin', 'administrator')
ON DUPLICATE KEY UPDATE role = VALUES(role);
