-- osmer: the metrics shown by the console. Safe to load again.
CREATE DATABASE IF NOT EXISTS tavira_osmer DEFAULT CHARACTER SET utf8mb4;
USE tavira_osmer;

CREATE TABLE IF NOT EXISTS metric (
  name       VARCHAR(128)  NOT NULL PRIMARY KEY,
  expr       VARCHAR(1024) NOT NULL,
  unit       VARCHAR(16)   NOT NULL,
  created_at BIGINT        NOT NULL
) ENGINE=InnoDB;

INSERT INTO metric (name, expr, unit, created_at) VALUES
  ('node_cpu_usage', '1 - avg by (instance) (rate(node_cpu_seconds_total{mode="idle"}[5m]))', 'ratio', '{{NOW_TIME}}'),
  ('node_memory_usage', '1 - node_memory_MemAvailable_bytes / node_memory_MemTotal_bytes', 'ratio', '{{NOW_TIME}}'),
  ('pod_restarts', 'sum by (namespace, pod) (kube_pod_container_status_restarts_total)', 'count', '{{NOW_TIME}}')
ON DUPLICATE KEY UPDATE expr = VALUES(expr), unit = VALUES(unit);
