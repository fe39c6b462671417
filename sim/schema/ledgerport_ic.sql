-- The accounting application's integration database that ledgerport reads (MariaDB/MySQL):
-- each table maps a billing record id (wyn5_id) to the accounting application's id (ic_id);
-- an empty ic_id marks a record the accounting side has not taken over yet.
-- Load into an empty database: mariadb DBNAME < ledgerport_ic.sql

CREATE TABLE customers (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    wyn5_id INT NOT NULL DEFAULT 0,
    ic_id VARCHAR(128) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE bills (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    wyn5_id INT NOT NULL DEFAULT 0,
    ic_id VARCHAR(128) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE payments (
    id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    wyn5_id INT NOT NULL DEFAULT 0,
    ic_id VARCHAR(128) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
