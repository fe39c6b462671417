// The command "user_info": the account facts row below /WYN/db.
#include "cgi/selfcare/user_user_info.h"

#include "cgi/account_record.h"
#include "cgi/cmd_registrar.h"
#include "cgi/prototype.h"
#include "cgi/text_format.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<user_UserInfo, Cmd> prototype;

constexpr int rpc_user_info = -0x4006;

// Each field becomes its own row_params element holding a name and a value; xmlNewTextChild
// escapes markup characters in the value.
void add_param(xmlNodePtr row, const char* name, const std::string& value) {
    xmlNodePtr params = xmlNewChild(row, nullptr, BAD_CAST "row_params", nullptr);
    xmlNewTextChild(params, nullptr, BAD_CAST "param_name", BAD_CAST name);
    xmlNewTextChild(params, nullptr, BAD_CAST "param_value", BAD_CAST value.c_str());
}

}  // namespace

int user_UserInfo::register_self() {
    return CmdRegistrar::instance()->add("user_info", "user_user_info.xml", this);
}

// Sends the call without parameters and then reads one account record.
int user_UserInfo::run(xmlDocPtr doc, CgiParams&, DexoClient& client, Page&) {
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    try {
        client.call(rpc_user_info);
        AccountRecord r;
        read_account_record(client, r);
        // The row stands only on an answer that ended cleanly.
        end_answer(client);

        // The row is built only after end_answer, so any thrown error leaves /WYN/db without a
        // row, holding just set_error's mark.
        xmlNodePtr row = xmlNewChild(db, nullptr, BAD_CAST "row", nullptr);
        xmlNewTextChild(row, nullptr, BAD_CAST "row_name", BAD_CAST "user_info");
        add_param(row, "id", format_int(r.id));
        add_param(row, "login", r.login);
        add_param(row, "basic_account", format_int(r.basic_account));
        // The balance is shown with two decimals, so 12.5 becomes "12.50".
        add_param(row, "basic_account_balance", format_double("%.2f", r.balance));
        // Any nonzero value counts as blocked.
        add_param(row, "is_blocked", r.blocked != 0 ? "Bloked" : "Non blocked");
        add_param(row, "create_date", create_date_text(r.created));
        add_param(row, "full_name", r.full_name);
        // The tariff fields are always written, and always empty.
        add_param(row, "cur_tariff", "");
        add_param(row, "next_tariff", "");
    } catch (int) {
        set_error(db);
    }
    return 0;
}

}  // namespace WYN
