// The command "user_reports_dialup".
#include "cgi/selfcare/user_reports_dialup.h"

#include <cstdio>

#include "cgi/cmd_registrar.h"
#include "cgi/prototype.h"
#include "cgi/text_format.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<user_ReportsDialup, Cmd> prototype;

constexpr int rpc_dialup_report = -0x4017;

}  // namespace

int user_ReportsDialup::register_self() {
    return CmdRegistrar::instance()->add("user_reports_dialup", "user_reports_dialup.xml", this);
}

int user_ReportsDialup::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    time_t start = -1;
    time_t end = -1;
    // No report call is made unless add_period_frame returns true; this early exit and the one
    // above both return 0, as does a failed call, so the outcome shows only in the document.
    if (!add_period_frame(params, start, end, db)) {
        return 0;
    }
    try {
        // The period goes out as two time parameters between begin_params and end_params, and the
        // answer is then read straight from the same client.
        client.call(rpc_dialup_report);
        client.begin_params();
        client.put_time(start);
        client.put_time(end);
        client.end_params();
        std::vector<std::vector<std::string>> rows;
        // Every field of an entry is read in answer order even when it is dropped, because
        // skipping one would shift every later read onto the wrong field.
        const int n = checked_count(client.get_int());
        for (int i = 0; i < n; ++i) {
            const int a = client.get_int();
            const int b = client.get_int();
            client.get_int();
            const time_t t1 = client.get_time();
            const time_t t2 = client.get_time();
            client.get_int();
            client.get_int();
            client.get_string();
            client.get_int();
            const std::string text = c_text(client.get_string());
            for (int k = 0; k < 3; ++k) {
                client.get_int();
            }
            client.get_string();
            client.get_int();
            client.get_int64();
            const long long c1 = client.get_int64();
            client.get_int64();
            const long long c2 = client.get_int64();
            const long long c3 = client.get_int64();
            // Each entry carries its own sub-list, and only the last double of each sub-item adds
            // to total: sub-items ending in 1.5 and 2.25 give 3.75.
            const int m = checked_count(client.get_int());
            double total = 0.0;
            for (int k = 0; k < m; ++k) {
                client.get_int();
                client.get_int();
                client.get_int64();
                client.get_double();
                total += client.get_double();
            }
            std::string from;
            std::string to;
            format_time(&t1, from);
            format_time(&t2, to);
            // "%2f": six decimals in a field of at least two, as the page always showed it.
            rows.push_back({format_int(a), format_int(b), from, to, text, format_int64(c1),
                            format_int64(c2), format_int64(c3), format_double("%2f", total)});
        }
        // Rows are added only once end_answer returns, so a throw partway through the answer
        // leaves no partial table, just the error mark set in the catch.
        end_answer(client);
        add_rows(rows, "dialup_report", db);
    } catch (int) {
        fprintf(stderr, "Exception received while dhs report\n");
        set_error(db);
    }
    return 0;
}

}  // namespace WYN
