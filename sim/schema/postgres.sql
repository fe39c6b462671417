-- The part of the billing database that the maintenance tools read and write, for PostgreSQL.
-- Dates are Unix times in seconds; flags are integer columns holding 0 or 1 (a boolean would read
-- back as "t"/"f"). Serial ids: the insert-id emulation drives the sequence <table>_id_seq.
-- Load into an empty database: psql -d DBNAME -f postgres.sql

CREATE TABLE accounts (
    id SERIAL PRIMARY KEY,
    block_recalc_abon INTEGER NOT NULL DEFAULT 0,
    block_recalc_prepaid INTEGER NOT NULL DEFAULT 0,
    vat_rate DOUBLE PRECISION NOT NULL DEFAULT 0
);

CREATE TABLE users (
    id SERIAL PRIMARY KEY,
    login VARCHAR(64) NOT NULL DEFAULT '',
    account_id INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    ic_id VARCHAR(128) NOT NULL DEFAULT '',
    ic_status INTEGER NOT NULL DEFAULT 0,
    last_sync_date INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE discount_periods (
    id SERIAL PRIMARY KEY,
    start_date INTEGER NOT NULL DEFAULT 0,
    end_date INTEGER NOT NULL DEFAULT 0,
    is_expired INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE service_links (
    id SERIAL PRIMARY KEY,
    account_id INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0
);

-- One row per periodic service link; its id is the service link's id.
CREATE TABLE periodic_service_links (
    id INTEGER NOT NULL PRIMARY KEY,
    discount_period_id INTEGER NOT NULL DEFAULT 0,
    start_date INTEGER NOT NULL DEFAULT 0,
    unabon_period INTEGER NOT NULL DEFAULT 0,
    unprepay_period INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE blocks_info (
    id SERIAL PRIMARY KEY,
    account_id INTEGER NOT NULL DEFAULT 0,
    start_date INTEGER NOT NULL DEFAULT 0,
    expire_date INTEGER NOT NULL DEFAULT 0,
    unabon INTEGER NOT NULL DEFAULT 0,
    unprepay INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0
);

-- Old layout: up to three rule texts a row.
CREATE TABLE firewall_rules (
    id SERIAL PRIMARY KEY,
    is_for_all INTEGER NOT NULL DEFAULT 0,
    uid INTEGER NOT NULL DEFAULT 0,
    group_id INTEGER NOT NULL DEFAULT 0,
    tariff_id INTEGER NOT NULL DEFAULT 0,
    rule_on TEXT,
    rule_off TEXT,
    rule_block TEXT,
    router_id INTEGER NOT NULL DEFAULT 0,
    and_logic INTEGER NOT NULL DEFAULT 0,
    add_user INTEGER NOT NULL DEFAULT 0,
    edit_user INTEGER NOT NULL DEFAULT 0,
    del_user INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0
);

-- New layout: one rule text a row with bit sets of flags and events.
CREATE TABLE firewall_rules_new (
    id SERIAL PRIMARY KEY,
    flags INTEGER NOT NULL DEFAULT 0,
    events INTEGER NOT NULL DEFAULT 0,
    router_id INTEGER NOT NULL DEFAULT 0,
    tariff_id INTEGER NOT NULL DEFAULT 0,
    group_id INTEGER NOT NULL DEFAULT 0,
    user_id INTEGER NOT NULL DEFAULT 0,
    rule TEXT,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    comment VARCHAR(255) NOT NULL DEFAULT ''
);

CREATE TABLE invoices (
    id SERIAL PRIMARY KEY,
    account_id INTEGER NOT NULL DEFAULT 0,
    invoice_date INTEGER NOT NULL DEFAULT 0,
    ic_id VARCHAR(128) NOT NULL DEFAULT '',
    ic_status INTEGER NOT NULL DEFAULT 0,
    last_sync_date INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE invoice_entry (
    id SERIAL PRIMARY KEY,
    invoice_id INTEGER NOT NULL DEFAULT 0,
    sum_cost DOUBLE PRECISION NOT NULL DEFAULT 0,
    tax_amount DOUBLE PRECISION NOT NULL DEFAULT 0,
    version INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE payment_transactions (
    id SERIAL PRIMARY KEY,
    account_id INTEGER NOT NULL DEFAULT 0,
    payment_date INTEGER NOT NULL DEFAULT 0,
    amount DOUBLE PRECISION NOT NULL DEFAULT 0,
    ic_id VARCHAR(128) NOT NULL DEFAULT '',
    ic_status INTEGER NOT NULL DEFAULT 0,
    last_sync_date INTEGER NOT NULL DEFAULT 0
);

-- The columns the tools look rows up by; without them every per-row select scans its table.
CREATE INDEX service_links_account ON service_links (account_id);
CREATE INDEX periodic_service_links_period ON periodic_service_links (discount_period_id, is_deleted);
CREATE INDEX blocks_info_account ON blocks_info (account_id, is_deleted);
CREATE INDEX invoices_date ON invoices (invoice_date);
CREATE INDEX invoice_entry_invoice ON invoice_entry (invoice_id);
