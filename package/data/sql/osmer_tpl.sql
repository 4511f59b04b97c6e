-- osmer: alert message templates (${name} is filled by osmer-alarm). Safe to
-- load again.
CREATE DATABASE IF NOT EXISTS tavira_osmer DEFAULT CHARACTER SET utf8mb4;
USE tavira_osmer;

CREATE TABLE IF NOT EXISTS alert_template (
  name       VARCHAR(64)   NOT NULL PRIMARY KEY,
  body       VARCHAR(1024) NOT NULL,
  updated_at BIGINT        NOT NULL
) ENGINE=InnoDB;

INSERT INTO alert_template (name, body, updated_at) VALUES
  ('firing', '[${status}] ${alertname}: ${summary}', '{{NOW_TIME}}'),
  ('resolved', '[resolved] ${alertname}', '{{NOW_TIME}}')
ON DUPLICATE KEY UPDATE body = VALUES(body), updated_at = VALUES(updated_at);
