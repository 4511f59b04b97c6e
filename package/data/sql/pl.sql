-- pipeline: build pipelines. Safe to load again.
CREATE DATABASE IF NOT EXISTS tavira_pipeline DEFAULT CHARACTER SET utf8mb4;
USE tavira_pipeline;

CREATE TABLE IF NOT EXISTS setting (
  name  VARCHAR(64)  NOT NULL PRIMARY KEY,
  value VARCHAR(512) NOT NULL
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS pipeline (
  id         BIGINT       NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name       VARCHAR(128) NOT NULL UNIQUE,
  definition TEXT         NOT NULL
) ENGINE=InnoDB;

INSERT INTO setting (name, value) VALUES
  ('console_url', '{{HTTP_PROTOCOL}}://{{URL_DOMAIN}}'),
  ('registry_url', '{{HARBOR_EXTERNAL_URL}}'),
  ('release_version', '{{TAVIRA_APP_RELEASE_VERSION}}')
ON DUPLICATE KEY UPDATE value = VALUES(value);
