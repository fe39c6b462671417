// The command "user_reports": account facts, accounts list and the internet-status switch.
#include "cgi/selfcare/user_reports.h"

#include <map>

#include "cgi/account_record.h"
#include "cgi/cgi_params.h"
#include "cgi/cmd_registrar.h"
#include "cgi/prototype.h"
#include "cgi/text_format.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<user_Reports, Cmd> prototype;

constexpr int rpc_user_info = -0x4006;
constexpr int rpc_set_internet_status = -0x4007;
constexpr int rpc_accounts_list = -0x4055;

}  // namespace

int user_Reports::register_self() {
    return CmdRegistrar::instance()->add("user_reports", "user_reports.xml", this);
}

int user_Reports::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    xmlNodePtr db = db_node(doc);

    std::string status_cmd;
    params.get("int_status_cmd", status_cmd);
    if (!status_cmd.empty()) {
        // The core decides the new status; the request only asks for the switch.
        try {
            client.call(rpc_set_internet_status);
            client.begin_params();
            client.put_int(1);
            client.end_params();
            // The switch has no answer but its end: without it the core did not make it.
            const int rc = client.end_call();
            if (rc != 0) {
                throw rc;
            }
        } catch (int) {
            fprintf(stderr, "Exeption received while selfcare set internet status query\n");
            set_error(db);
        }
    }

    if (db != nullptr) {
        try {
            client.call(rpc_user_info);
            AccountRecord r;
            read_account_record(client, r);
            std::map<std::string, std::string> facts;
            facts["id"] = format_int(r.id);
            facts["login"] = r.login;
            facts["basic_account"] = format_int(r.basic_account);
            facts["basic_account_balance"] = format_double("%.2f", r.balance);
            facts["is_blocked"] = format_int(r.blocked);
            facts["create_date"] = create_date_text(r.created);
            facts["full_name"] = r.full_name;
            // A short record has no credit, internet status or VAT rate: they stay empty.
            const bool full = r.layout == 25;
            facts["basic_account_credit"] = full ? format_double("%.2f", r.credit) : "";
            facts["int_status"] = full ? format_int(r.int_status) : "";
            facts["vat_rate"] = full ? format_double("%.2f", r.vat_rate * 100) : "";
            facts["cur_tariff"] = "";
            facts["next_tariff"] = "";
            facts["d_period_start"] = "22";
            facts["d_period_end"] = "33";
            // The row stands only on an answer that ended cleanly.
            end_answer(client);
            add_named_row(facts, "user_info", db);
        } catch (int) {
            fprintf(stderr, "Exeption received while selfcare user_info query\n");
            set_error(db);
        }
    }

    std::vector<std::vector<std::string>> accounts;
    try {
        client.call(rpc_accounts_list);
        const int n = client.get_int();
        for (int i = 0; i < n; ++i) {
            const int id = client.get_int();
            const double first = client.get_double();
            const double second = client.get_double();
            accounts.push_back(
                {format_int(id), format_double("%.2f", first), format_double("%.2f", second)});
        }
        end_answer(client);
    } catch (int) {
        fprintf(stderr, "Exeption received while selfcare accounts list query\n");
        set_error(db);
    }
    if (db != nullptr) {
        add_rows(accounts, "accounts_list", db);
    }
    return 0;
}

}  // namespace WYN
