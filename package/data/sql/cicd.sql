-- cicd: build settings of the container service. Safe to load again.
CREATE DATABASE IF NOT EXISTS tavira_cicd DEFAULT CHARACTER SET utf8mb4;
USE tavira_cicd;

CREATE TABLE IF NOT EXISTS setting (
  name  VARCHAR(64)  NOT NULL PRIMARY KEY,
  value VARCHAR(512) NOT NULL
) ENGINE=InnoDB;

INSERT INTO setting (name, value) VALUES
  ('registry_host', '{{HARBOR_HOSTNAME}}'),
  ('image_project', 'tavira'),
  ('release_version', '{{TAVIRA_APP_RELEASE_VERSION}}')
ON DUPLICATE KEY UPDATE value = VALUES(value);
