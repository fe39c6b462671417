-- The part of the billing database that the maintenance tools read and write, for MariaDB/MySQL.
-- Dates are Unix times in seconds; flags are integer columns holding 0 or 1.
-- Load into an empty database: mariadb DBNAME < mysql.sql

CREATE TABLE accounts (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    block_recalc_abon INT NOT NULL DEFAULT 0,
    block_recalc_prepaid INT NOT NULL DEFAULT 0,
    vat_rate DOUBLE NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE users (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    login VARCHAR(64) NOT NULL DEFAULT '',
    account_id INT NOT NULL DEFAULT 0,
    is_deleted INT NOT NULL DEFAULT 0,
    ic_id VARCHAR(128) NOT NULL DEFAULT '',
    ic_status INT NOT NULL DEFAULT 0,
    last_sync_date INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE discount_periods (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    start_date INT NOT NULL DEFAULT 0,
    end_date INT NOT NULL DEFAULT 0,
    is_expired INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE service_links (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    account_id INT NOT NULL DEFAULT 0,
    is_deleted INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per periodic service link; its id is the service link's id.
CREATE TABLE periodic_service_links (
    id INT NOT NULL PRIMARY KEY,
    discount_period_id INT NOT NULL DEFAULT 0,
    start_date INT NOT NULL DEFAULT 0,
    unabon_period INT NOT NULL DEFAULT 0,
    unprepay_period INT NOT NULL DEFAULT 0,
    is_deleted INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE blocks_info (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    account_id INT NOT NULL DEFAULT 0,
    start_date INT NOT NULL DEFAULT 0,
    expire_date INT NOT NULL DEFAULT 0,
    unabon INT NOT NULL DEFAULT 0,
    unprepay INT NOT NULL DEFAULT 0,
    is_deleted INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Old layout: up to three rule texts a row.
CREATE TABLE firewall_rules (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    is_for_all INT NOT NULL DEFAULT 0,
    uid INT NOT NULL DEFAULT 0,
    group_id INT NOT NULL DEFAULT 0,
    tariff_id INT NOT NULL DEFAULT 0,
    rule_on TEXT,
    rule_off TEXT,
    rule_block TEXT,
    router_id INT NOT NULL DEFAULT 0,
    and_logic INT NOT NULL DEFAULT 0,
    add_user INT NOT NULL DEFAULT 0,
    edit_user INT NOT NULL DEFAULT 0,
    del_user INT NOT NULL DEFAULT 0,
    is_deleted INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- New layout: one rule text a row with bit sets of flags and events.
CREATE TABLE firewall_rules_new (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    flags INT NOT NULL DEFAULT 0,
    events INT NOT NULL DEFAULT 0,
    router_id INT NOT NULL DEFAULT 0,
    tariff_id INT NOT NULL DEFAULT 0,
    group_id INT NOT NULL DEFAULT 0,
    user_id INT NOT NULL DEFAULT 0,
    rule TEXT,
    is_deleted INT NOT NULL DEFAULT 0,
    comment VARCHAR(255) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE invoices (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    account_id INT NOT NULL DEFAULT 0,
    invoice_date INT NOT NULL DEFAULT 0,
    ic_id VARCHAR(128) NOT NULL DEFAULT '',
    ic_status INT NOT NULL DEFAULT 0,
    last_sync_date INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE invoice_entry (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    invoice_id INT NOT NULL DEFAULT 0,
    sum_cost DOUBLE NOT NULL DEFAULT 0,
    tax_amount DOUBLE NOT NULL DEFAULT 0,
    version INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE payment_transactions (
    id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
    account_id INT NOT NULL DEFAULT 0,
    payment_date INT NOT NULL DEFAULT 0,
    amount DOUBLE NOT NULL DEFAULT 0,
    ic_id VARCHAR(128) NOT NULL DEFAULT '',
    ic_status INT NOT NULL DEFAULT 0,
    last_sync_date INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The columns the tools look rows up by; without them every per-row select scans its table.
CREATE INDEX service_links_account ON service_links (account_id);
CREATE INDEX periodic_service_links_period ON periodic_service_links (discount_period_id, is_deleted);
CREATE INDEX blocks_info_account ON blocks_info (account_id, is_deleted);
CREATE INDEX invoices_date ON invoices (invoice_date);
CREATE INDEX invoice_entry_invoice ON invoice_entry (invoice_id);
