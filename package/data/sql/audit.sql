-- audit: the console's audit trail. Safe to load again.
CREATE DATABASE IF NOT EXISTS tavira_audit DEFAULT CHARACTER SET utf8mb4;
USE tavira_audit;

CREATE TABLE IF NOT EXISTS audit_log (
  id        BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  actor     VARCHAR(64)  NOT NULL,
  action    VARCHAR(128) NOT NULL,
  target    VARCHAR(512) NOT NULL,
  at        TIMESTAMP    NOT NULL DEFAULT CURRENT_TIMESTAMP,
  KEY idx_audit_at (at)
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS setting (
  name  VARCHAR(64)  NOT NULL PRIMARY KEY,
  value VARCHAR(512) NOT NULL
) ENGINE=InnoDB;

INSERT INTO setting (name, value) VALUES
  ('retention_days', '180'),
  ('release_version', '{{TAVIRA_APP_RELEASE_VERSION}}')
ON DUPLICATE KEY UPDATE value = VALUES(value);
