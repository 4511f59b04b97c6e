-- meridel: the console's client of the API gateway. The app secret stays in
-- the meridel-secret Secret. Safe to load again.
CREATE DATABASE IF NOT EXISTS tavira_meridel DEFAULT CHARACTER SET utf8mb4;
USE tavira_meridel;

CREATE TABLE IF NOT EXISTS gateway (
  name       VARCHAR(64)  NOT NULL PRIMARY KEY,
  prefix     VARCHAR(512) NOT NULL,
  app_id     VARCHAR(32)  NOT NULL,
  updated_at TIMESTAMP    NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP
) ENGINE=InnoDB;

INSERT INTO gateway (name, prefix, app_id) VALUES
  ('default', '{{GATEWAY_PREFIX}}', '{{MERIDEL_APPID}}')
ON DUPLICATE KEY UPDATE prefix = VALUES(prefix), app_id = VALUES(app_id);
