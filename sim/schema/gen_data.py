#!/usr/bin/python3
"""Deterministic sample data for the billing schema (mysql.sql / postgres.sql).

Writes SQL INSERT statements to standard output, the same text for MariaDB and PostgreSQL:
  gen_data.py --links 10000                 discount periods, accounts, service links, blocks
  gen_data.py --invoices 100000             accounts with VAT rates, invoices and their entries
  gen_data.py --rules 20 --users 50 ...     old firewall rules, users, payment transactions
  gen_data.py --integration 2500            the integration database's customers, bills, payments
The same arguments and seed always give the same rows.
"""

import argparse
import random
import sys

T0 = 1700000000  # start of the first discount period
PERIOD = 30 * 86400
PERIODS = 12
EXPIRED = 2  # the first periods are closed
BATCH = 1000


class Writer:
    """Collects rows per table and writes them as multi-row INSERTs."""

    def __init__(self, out):
        self.out = out

    def rows(self, table, columns, rows):
        batch = []
        for row in rows:
            batch.append(row)
            if len(batch) == BATCH:
                self.flush(table, columns, batch)
                batch = []
        if batch:
            self.flush(table, columns, batch)

    def flush(self, table, columns, batch):
        values = ",\n".join("(" + ",".join(literal(v) for v in row) + ")" for row in batch)
        self.out.write("INSERT INTO %s (%s) VALUES\n%s;\n" % (table, ",".join(columns), values))


def literal(value):
    if isinstance(value, str):
        # Doubled quotes read the same on both servers; the generated texts hold no backslash.
        return "'" + value.replace("'", "''") + "'"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def account_count(args):
    return max(10, args.links // 2, args.invoices // 4, args.users)


def gen_accounts(w, rnd, args):
    rows = []
    for i in range(1, account_count(args) + 1):
        vat = 0.18 if rnd.random() < 0.9 else 0.1
        rows.append((i, rnd.randint(0, 1), rnd.randint(0, 1), vat))
    w.rows("accounts", ("id", "block_recalc_abon", "block_recalc_prepaid", "vat_rate"), rows)


def gen_links(w, rnd, args):
    periods = []
    for i in range(PERIODS):
        start = T0 + i * PERIOD
        periods.append((i + 1, start, start + PERIOD, 1 if i < EXPIRED else 0))
    w.rows("discount_periods", ("id", "start_date", "end_date", "is_expired"), periods)
    accounts = account_count(args)
    open_periods = [p for p in periods if p[3] == 0]
    links, plinks = [], []
    for i in range(1, args.links + 1):
        account = rnd.randint(1, accounts)
        pid, pstart, pend, _ = rnd.choice(open_periods)
        if rnd.random() < 0.5:
            start = pstart - rnd.randint(0, PERIOD)  # created before the period
        else:
            start = pstart + rnd.randint(0, PERIOD)  # created inside it
        deleted = 1 if rnd.random() < 0.05 else 0
        links.append((i, account, deleted))
        plinks.append((i, pid, start, rnd.randint(0, 3600), rnd.randint(0, 3600), deleted))
    w.rows("service_links", ("id", "account_id", "is_deleted"), links)
    w.rows(
        "periodic_service_links",
        ("id", "discount_period_id", "start_date", "unabon_period", "unprepay_period", "is_deleted"),
        plinks,
    )
    blocks = []
    span = PERIODS * PERIOD
    for account in range(1, accounts + 1):
        for _ in range(rnd.randint(0, 3)):
            start = T0 + rnd.randint(0, span)
            expire = start + rnd.randint(3600, 10 * 86400)
            blocks.append(
                (
                    account,
                    start,
                    expire,
                    rnd.randint(0, 1),
                    rnd.randint(0, 1),
                    1 if rnd.random() < 0.7 else 0,
                )
            )
    w.rows(
        "blocks_info",
        ("account_id", "start_date", "expire_date", "unabon", "unprepay", "is_deleted"),
        blocks,
    )


def gen_invoices(w, rnd, args):
    accounts = account_count(args)
    invoices, entries = [], []
    for i in range(1, args.invoices + 1):
        invoices.append((i, rnd.randint(1, accounts), T0 + rnd.randint(1, PERIODS * PERIOD)))
        for _ in range(3):
            k = rnd.randint(1, 40)
            kind = rnd.random()
            if kind < 0.6:  # tax from the net sum: 9/50 = 0.18
                entries.append((i, 50.0 * k, 9.0 * k))
            elif kind < 0.9:  # tax from the gross sum: 9/(59-9) = 0.18
                entries.append((i, 59.0 * k, 9.0 * k))
            else:  # neither
                entries.append((i, 100.0 * k, 20.0 * k))
    w.rows("invoices", ("id", "account_id", "invoice_date"), invoices)
    w.rows("invoice_entry", ("invoice_id", "sum_cost", "tax_amount"), entries)


RULES = [
    "add ${ip} to table(1)",
    "delete ${ip} from table(1)",
    "deny ip from ${ip} to any",
    "pipe 10 ip from any to ${ip} # user's pipe",
    "allow tcp from ${ip} to any 80,443",
]


def gen_rules(w, rnd, args):
    rows = []
    for i in range(1, args.rules + 1):
        texts = [rnd.choice(RULES) if rnd.random() < 0.7 else "" for _ in range(3)]
        rows.append(
            (
                i,
                rnd.randint(0, 1),
                rnd.randint(0, 50),
                rnd.randint(0, 5),
                rnd.randint(0, 5),
                texts[0],
                texts[1],
                texts[2],
                rnd.randint(1, 3),
                rnd.randint(0, 1),
                rnd.randint(0, 1),
                rnd.randint(0, 1),
                rnd.randint(0, 1),
            )
        )
    w.rows(
        "firewall_rules",
        (
            "id",
            "is_for_all",
            "uid",
            "group_id",
            "tariff_id",
            "rule_on",
            "rule_off",
            "rule_block",
            "router_id",
            "and_logic",
            "add_user",
            "edit_user",
            "del_user",
        ),
        rows,
    )


def gen_users(w, rnd, args):
    users = [
        (i, "user%d" % i, i, 1 if rnd.random() < 0.1 else 0) for i in range(1, args.users + 1)
    ]
    w.rows("users", ("id", "login", "account_id", "is_deleted"), users)
    payments = [
        (i, rnd.randint(1, max(1, args.users)), T0 + rnd.randint(0, PERIOD), float(rnd.randint(1, 100) * 10))
        for i in range(1, args.payments + 1)
    ]
    w.rows("payment_transactions", ("id", "account_id", "payment_date", "amount"), payments)


def gen_integration(w, rnd, args):
    for table, prefix in (("customers", "CUST"), ("bills", "BILL"), ("payments", "PAY")):
        rows = []
        for i in range(1, args.integration + 1):
            ic = "" if rnd.random() < 0.1 else "%s-%06d" % (prefix, rnd.randint(0, 999999))
            rows.append((i, i, ic))
        w.rows(table, ("id", "wyn5_id", "ic_id"), rows)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--links", type=int, default=0)
    p.add_argument("--invoices", type=int, default=0)
    p.add_argument("--rules", type=int, default=0)
    p.add_argument("--users", type=int, default=0)
    p.add_argument("--payments", type=int, default=0)
    p.add_argument("--integration", type=int, default=0, help="rows per integration table")
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    w = Writer(sys.stdout)
    rnd = random.Random(args.seed)
    if args.integration:
        gen_integration(w, rnd, args)
        return
    gen_accounts(w, rnd, args)
    if args.links:
        gen_links(w, rnd, args)
    if args.invoices:
        gen_invoices(w, rnd, args)
    if args.rules:
        gen_rules(w, rnd, args)
    if args.users or args.payments:
        gen_users(w, rnd, args)


if __name__ == "__main__":
    main()
