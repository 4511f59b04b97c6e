-- irlo: the log service. Safe to load again.
CREATE DATABASE IF NOT EXISTS tavira_irlo DEFAULT CHARACTER SET utf8mb4;
USE tavira_irlo;

CREATE TABLE IF NOT EXISTS setting (
  name  VARCHAR(64)  NOT NULL PRIMARY KEY,
  value VARCHAR(512) NOT NULL
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS log_index (
  name           VARCHAR(128) NOT NULL PRIMARY KEY,
  retention_days INT          NOT NULL
) ENGINE=InnoDB;

INSERT INTO setting (name, value) VALUES
  ('elasticsearch_url', 'http://elasticsearch:9200'),
  ('data_path', '{{DATA_PATH}}/elasticsearch/data'),
  ('release_version', '{{TAVIRA_APP_RELEASE_VERSION}}')
ON DUPLICATE KEY UPDATE value = VALUES(value);

INSERT INTO log_index (name, retention_days) VALUES
  ('container-logs', 7),
  ('audit-logs', 30)
ON DUPLICATE KEY UPDATE retention_days = VALUES(retention_days);
