// billaudit's check of the invoice entries' tax amounts.
#include "tools/billaudit/billaudit_job.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "dbaccess/dba_ctx.h"
#include "framework/logger.h"

namespace WYN {

namespace {

const char kModule[] = "BillAudit";
// Both rate comparisons, the account's VAT rate and each entry's tax ratio, use this tolerance.
const double kTolerance = 0.0001;

// A missing column reads as 0.0, and so does non-numeric text under atof.
double column_double(const DBARow& row, size_t i) {
    return i < row.size() ? std::atof(row[i].c_str()) : 0.0;
}

}  // namespace

// The buffer grows in 1024-byte steps until the output fits with more than 16 bytes to spare; for
// example, 1007 characters fit in the first buffer, while 1008 fail 1008 < 1008 and are formatted
// again into 2048 bytes.
std::string format_string(const char* format, ...) {
    std::vector<char> buffer(1024);
    for (;;) {
        va_list args;
        // va_start is repeated on every pass because vsnprintf uses up the va_list.
        va_start(args, format);
        int length = std::vsnprintf(buffer.data(), buffer.size(), format, args);
        va_end(args);
        // A formatting error returns an empty string, which the callers then send as their
        // statement.
        if (length < 0)
            return std::string();
        if (size_t(length) < buffer.size() - 16)
            return std::string(buffer.data(), length);
        buffer.resize(buffer.size() + 1024);
    }
}

int BillAudit::run(int start, int end, double rate) {
    // Only the current run's marked entries are listed, and failures_ is returned at the end.
    fixed_.clear();
    DBAResult invoices;
    failures_.note(get_ctx(), select(format_string("SELECT id,account_id FROM invoices WHERE "
                                                   "invoice_date > '%d' AND invoice_date < '%d'",
                                                   start, end),
                                     invoices));
    for (const DBARow& invoice : invoices.rows) {
        // Rows without both id and account_id are skipped.
        if (invoice.size() < 2)
            continue;
        const std::string& invoice_id = invoice[0];
        const std::string& account_id = invoice[1];
        DBAResult account;
        failures_.note(get_ctx(),
                       select(format_string("SELECT vat_rate FROM accounts WHERE id='%s'",
                                            sql_text(get_ctx(), account_id).c_str()),
                              account));
        if (account.rows.empty())
            continue;
        // Invoices whose account rate differs from rate by the tolerance or more are skipped; a
        // stored 0.18 against the default 0.18 passes.
        if (!(std::fabs(column_double(account.rows[0], 0) - rate) < kTolerance))
            continue;
        log_named(nullptr, L_DEBUG, kModule, "account_id %s invoice_id %s", account_id.c_str(),
                  invoice_id.c_str());
        check_entries(invoice_id, rate);
    }
    for (const std::string& id : fixed_)
        log_named(nullptr, L_INFO, kModule, "Fixed entry '%s'", id.c_str());
    return failures_.failed();
}

void BillAudit::check_entries(const std::string& invoice_id, double rate) {
    DBAResult entries;
    failures_.note(get_ctx(),
                   select(format_string("SELECT id, sum_cost, tax_amount FROM invoice_entry WHERE "
                                        "invoice_id='%s'",
                                        sql_text(get_ctx(), invoice_id).c_str()),
                          entries));
    for (const DBARow& entry : entries.rows) {
        if (entry.empty())
            continue;
        const std::string& id = entry[0];
        double sum = column_double(entry, 1);
        double tax = column_double(entry, 2);
        // A zero divisor gives an infinite or undefined quotient, which fails both tests.
        if (std::fabs(tax / sum - rate) < kTolerance) {
            log_named(nullptr, L_DEBUG, kModule, "Normal entry %s found.", id.c_str());
        } else if (std::fabs(tax / (sum - tax) - rate) < kTolerance) {
            log_named(nullptr, L_DEBUG, kModule, "WYN-5.2.1-005 entry %s found.", id.c_str());
            DBAResult result;
            // A negative result from note means the UPDATE failed; the entry is then not added to
            // fixed_.
            if (failures_.note(get_ctx(),
                               exec(format_string("UPDATE invoice_entry SET version='1' WHERE "
                                                  "id='%s'",
                                                  sql_text(get_ctx(), id).c_str()),
                                    result)) < 0) {
                log_named(nullptr, L_ERROR, kModule, "Unable to mark entry %s", id.c_str());
                continue;
            }
            fixed_.push_back(id);
        } else {
            log_named(nullptr, L_DEBUG, kModule, "Unknown entry %s found (sum %lf, tax %lf).",
                      id.c_str(), sum, tax);
        }
    }
}

}  // namespace WYN
