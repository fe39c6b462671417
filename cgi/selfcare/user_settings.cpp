// The commands "user_settings" and "user_additional".
#include "cgi/selfcare/user_settings.h"

#include <string>
#include <vector>

#include "cgi/cmd_registrar.h"
#include "cgi/password_change.h"
#include "cgi/prototype.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<user_Settings, Cmd> settings_prototype;
Prototype<user_Additional, Cmd> additional_prototype;

constexpr int rpc_messages_info = -0x4014;
constexpr int rpc_send_message = -0x4015;
constexpr int rpc_change_password = -0x4021;

}  // namespace

// Binds the command name to its page template; the tests check that "user_settings" loads
// user_settings.xml.
int user_Settings::register_self() {
    return CmdRegistrar::instance()->add("user_settings", "user_settings.xml", this);
}

int user_Settings::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    // A field that is missing comes back empty, and the checks below treat it as not filled in.
    const std::string old_password = param(params, "old_password");
    const std::string new_password = param(params, "new_password");
    const std::string repeated = param(params, "new_password_ret");
    // Without /WYN/db there is nowhere to put a result, so nothing is sent to the core.
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    // Only the new password goes through bad_new_password; the old one reaches the core as typed,
    // and the core alone judges it. Example: "a;b" entered twice fails here and gives "2" with no
    // call.
    const bool passes = !old_password.empty() && !new_password.empty() && !repeated.empty() &&
                        new_password == repeated && !bad_new_password(new_password);
    if (passes) {
        // The lambda writes the call's parameters, and all three strings are sent, the repetition
        // included.
        add_password_change_result(*this, client, rpc_change_password, db, [&] {
            client.begin_params();
            client.put_string(old_password);
            client.put_string(new_password);
            client.put_string(repeated);
        });
    } else if (!old_password.empty() || !new_password.empty() || !repeated.empty()) {
        add_data({"2"}, "password_change_result", db);
    }
    return 0;
}

int user_Additional::register_self() {
    return CmdRegistrar::instance()->add("user_additional", "user_additional.xml", this);
}

int user_Additional::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    const std::string subject = param(params, "message_subject");
    const std::string body = param(params, "message_body");
    if (!subject.empty() && !body.empty()) {
        // "1": sent, and the core ended the call; "0": the message never left; "2": it went
        // out, but the answer did not end cleanly, so whether the core stored it is not known.
        const Sent sent = send_request(client, rpc_send_message, db, [&] {
            client.begin_params();
            client.put_string(subject);
            client.put_string(body);
        });
        const char* result = "0";
        if (sent == Sent::ended) {
            result = "1";
        } else if (sent == Sent::not_ended) {
            result = "2";
        }
        add_data({result}, "add_message_result", db);
    }

    // -1 marks the period as not yet read. When add_period_frame fails, the message above has
    // still been sent, but no list is asked for.
    time_t start = -1;
    time_t end = -1;
    if (!add_period_frame(params, start, end, db)) {
        return 0;
    }
    // Client errors arrive as thrown ints; set_error marks the page, and any rows read so far are
    // dropped.
    try {
        client.call(rpc_messages_info);
        client.begin_params();
        client.put_time(start);
        client.put_time(end);
        client.end_params();
        // The count comes first, then each message as two times followed by subject and body, read
        // in that order.
        const int n = client.get_int();
        std::vector<std::vector<std::string>> rows;
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> row(4);
            const time_t first = client.get_time();
            const time_t second = client.get_time();
            format_time(&first, row[0]);
            format_time(&second, row[1]);
            row[2] = client.get_string();
            row[3] = client.get_string();
            rows.push_back(std::move(row));
        }
        // The answer must end cleanly before any row is added, so a list that breaks midway leaves
        // no partial rows.
        end_answer(client);
        add_rows(rows, "messages_info", db);
    } catch (int) {
        set_error(db);
    }
    return 0;
}

}  // namespace WYN
