// The command "user_reports_services".
#include "cgi/selfcare/user_reports_services.h"

#include <cstdio>

#include "cgi/cmd_registrar.h"
#include "cgi/prototype.h"
#include "cgi/text_format.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<user_ReportsServices, Cmd> prototype;

constexpr int rpc_services_report = -0x4011;

}  // namespace

int user_ReportsServices::register_self() {
    return CmdRegistrar::instance()->add("user_reports_services", "user_reports_services.xml",
                                         this);
}

int user_ReportsServices::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    time_t start = -1;
    time_t end = -1;
    if (!add_period_frame(params, start, end, db)) {
        return 0;
    }
    // The answer is a list of groups, each a list of charges; the groups leave no trace in the
    // output, whose rows run flat in answer order.
    try {
        client.call(rpc_services_report);
        client.begin_params();
        client.put_time(start);
        client.put_time(end);
        client.end_params();
        std::vector<std::vector<std::string>> rows;
        double without_tax = 0.0;
        double with_tax = 0.0;
        const int groups = checked_count(client.get_int());
        for (int g = 0; g < groups; ++g) {
            const int n = checked_count(client.get_int());
            for (int i = 0; i < n; ++i) {
                client.get_int();
                const time_t date = client.get_time();
                std::string when;
                format_time(&date, when);
                // The first double goes into the row and into without_tax, and the second only
                // into with_tax: charges (10, 12) and (5, 6) give sums 15.00 and 18.00.
                const double amount = client.get_double();
                without_tax += amount;
                with_tax += client.get_double();
                // This logs the running with-tax sum to stderr after every charge, not only the
                // final figure.
                fprintf(stderr, "discount_with_tax:%s\n", format_default(with_tax).c_str());
                const std::string text = client.get_string();
                const int number = client.get_int();
                client.get_string();
                // The fifth column is always empty; the leading int and the trailing string of a
                // charge are read only to keep the stream aligned.
                rows.push_back({when, format_double("%.2f", amount), text, format_int(number), ""});
            }
        }
        // The rows and then both sums are added only after the whole answer has ended; a throw
        // leaves just the error mark and, unlike the other reports, logs nothing.
        end_answer(client);
        add_rows(rows, "accounts_service_info", db);
        add_data({format_double("%.2f", with_tax)}, "sum_with_tax", db);
        add_data({format_double("%.2f", without_tax)}, "sum_without_tax", db);
    } catch (int) {
        set_error(db);
    }
    return 0;
}

}  // namespace WYN
