-- osmer: metric exporters that the monitoring service scrapes. Safe to load again.
CREATE DATABASE IF NOT EXISTS tavira_osmer DEFAULT CHARACTER SET utf8mb4;
USE tavira_osmer;

CREATE TABLE IF NOT EXISTS exporter (
  name       VARCHAR(64)  NOT NULL PRIMARY KEY,
  namespace  VARCHAR(253) NOT NULL,
  port       INT          NOT NULL,
  updated_at BIGINT       NOT NULL
) ENGINE=InnoDB;

INSERT INTO exporter (name, namespace, port, updated_at) VALUES
  ('osmer-agent', '{{TAVIRA_NAMESPACE}}', 9100, '{{NOW_TIME}}'),
  ('osmer-agent-irlo', '{{TAVIRA_NAMESPACE}}', 9100, '{{NOW_TIME}}'),
  ('es-prometheus-exporter', '{{TAVIRA_NAMESPACE}}', 9114, '{{NOW_TIME}}')
ON DUPLICATE KEY UPDATE namespace = VALUES(namespace), port = VALUES(port),
  updated_at = VALUES(updated_at);
