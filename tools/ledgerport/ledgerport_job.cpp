// ledgerport's conversions of accounting ids into the billing tables.
#include "tools/ledgerport/ledgerport_job.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "dbaccess/dba_ctx.h"
#include "framework/logger.h"
#include "tools/common/tool_run.h"

namespace WYN {

namespace {

// Settings for one conversion. module names its log lines, integration_table is read,
// billing_table is updated, ic_status is written into each updated row, extra_condition is
// appended to the UPDATE's WHERE clause, and done_line is logged at the end.
struct Conversion {
    const char* module;
    const char* integration_table;
    const char* billing_table;
    int ic_status;
    const char* extra_condition;
    const char* done_line;
};

// Customers update only users rows not marked deleted. Bills and payments add no condition.
const Conversion kCustomers = {
    "ConvertCustomers", "customers", "users", 2, " AND is_deleted='0'", "All customers converted"};
const Conversion kBills = {"ConvertBills", "bills", "invoices", 2, "", "All bills converted"};
const Conversion kPayments = {"ConvertPayments",       "payments", "payment_transactions", 1, "",
                              "All payments converted"};

// Number of rows in each page of the source select.
const size_t kPageRows = 1000;

// Both connections must be open before this is called, since source and billing are used without a
// null check.
int convert(const Conversion& conversion) {
    DBACtx* source = integration_connection();
    DBACtx* billing = billing_connection();
    FailureCount failures;
    log_named(nullptr, L_INFO, conversion.module, "started..");
    // Taken once, so every row that one conversion updates gets the same last_sync_date.
    std::string sync_time = std::to_string(static_cast<int>(std::time(nullptr)));
    const std::string base = std::string("SELECT wyn5_id,ic_id,id FROM ") +
                             conversion.integration_table + " WHERE ic_id<>''";
    // Keyset paging: the first page has no id bound, and each later page asks for ids past the
    // previous page's last id. For example, a page ending at id 1000 makes the next query add
    // id>'1000'.
    bool first_page = true;
    long long last_id = 0;
    for (;;) {
        std::string query = base;
        if (!first_page)
            query += " AND id>'" + std::to_string(last_id) + "'";
        query += " ORDER BY id LIMIT " + std::to_string(kPageRows);
        DBAResult page;
        // A failed page select ends the conversion with the failures counted so far. Rows already
        // updated keep their changes.
        if (failures.note(source, source->select_rows(query, page)) < 0) {
            log_named(nullptr, L_ERROR, conversion.module,
                      "select of the next page failed, conversion stopped");
            return failures.failed();
        }
        if (page.rows.empty())
            break;
        long long page_last = last_id;
        for (const DBARow& row : page.rows) {
            // Rows with fewer than three columns are skipped and do not move page_last.
            if (row.size() < 3)
                continue;
            int billing_id = std::atoi(row[0].c_str());
            page_last = std::strtoll(row[2].c_str(), nullptr, 0);
            DBAResult result;
            // A failed update is counted and the loop goes on with the next row. An unreachable
            // billing server throws out of the conversion.
            failures.note(
                billing,
                billing->exec_sql(std::string("UPDATE ") + conversion.billing_table +
                                      " SET ic_id='" + sql_text(billing, row[1]) + "',ic_status='" +
                                      std::to_string(conversion.ic_status) + "',last_sync_date='" +
                                      sync_time + "' WHERE id='" + std::to_string(billing_id) +
                                      "'" + conversion.extra_condition,
                                  result));
        }
        // Each page must start past the last one; ids that do not read as ascending numbers
        // would read the same rows again for ever.
        if (!first_page && page_last <= last_id) {
            log_named(nullptr, L_ERROR, conversion.module,
                      "row id <%s> does not follow <%lld>, conversion stopped",
                      page.rows.back().size() > 2 ? page.rows.back()[2].c_str() : "", last_id);
            // The stall counts as one more failure, so the run exits with 1.
            failures.add(1);
            return failures.failed();
        }
        first_page = false;
        last_id = page_last;
    }
    log_named(nullptr, L_INFO, conversion.module, "%s", conversion.done_line);
    return failures.failed();
}

}  // namespace

// Returns a reference so that the entry can assign the connection. The function-local static
// starts as null.
DBACtx*& billing_connection() {
    static DBACtx* connection = nullptr;
    return connection;
}

DBACtx*& integration_connection() {
    static DBACtx* connection = nullptr;
    return connection;
}

int ConvertCustomers() {
    return convert(kCustomers);
}

int ConvertBills() {
    return convert(kBills);
}

int ConvertPayments() {
    return convert(kPayments);
}

}  // namespace WYN
