// The command "user_blocks": one row of seven cells per block of the period.
#include "cgi/selfcare/user_blocks.h"

#include <map>
#include <string>
#include <vector>

#include "cgi/cmd_registrar.h"
#include "cgi/prototype.h"
#include "cgi/text_format.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

// The prototype's constructor runs during static initialisation, creates one user_Blocks and calls
// its register_self, so "user_blocks" is in the registry before any request is handled; that
// object is never deleted.
Prototype<user_Blocks, Cmd> prototype;

constexpr int rpc_blocks_info = -0x4013;

// Codes missing from the table, such as object 0 or 4 and kind 3 or -1 in the tests, read as
// "unknown" instead of failing the page.
std::string name_of(const std::map<int, std::string>& names, int code) {
    auto it = names.find(code);
    return it != names.end() ? it->second : "unknown";
}

}  // namespace

int user_Blocks::register_self() {
    return CmdRegistrar::instance()->add("user_blocks", "user_blocks.xml", this);
}

// Returns 0 in every case. A failure shows only as the error mark set by set_error, and the rows
// written by add_rows.
int user_Blocks::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    const std::map<int, std::string> objects = {{1, "User"}, {2, "Account"}, {3, "Service link"}};
    const std::map<int, std::string> kinds = {
        {0, "Voluntary block"}, {1, "System block"}, {2, "Administrative block"}};
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    time_t start = -1;
    time_t end = -1;
    // Without a complete period the frame alone is written, and the core is never called.
    if (!add_period_frame(params, start, end, db)) {
        return 0;
    }
    try {
        client.call(rpc_blocks_info);
        client.begin_params();
        client.put_time(start);
        client.put_time(end);
        client.end_params();
        // A count of zero or below skips the loop, so no rows are read and none are added.
        const int n = client.get_int();
        std::vector<std::vector<std::string>> rows;
        for (int i = 0; i < n; ++i) {
            // Cell 5 is never set and stays empty.
            std::vector<std::string> row(7);
            row[0] = format_int(client.get_int());
            const time_t from = client.get_time();
            const time_t to = client.get_time();
            format_time(&from, row[1]);
            format_time(&to, row[2]);
            row[3] = name_of(objects, client.get_int());
            row[4] = name_of(kinds, client.get_int());
            row[6] = client.get_string();
            rows.push_back(std::move(row));
        }
        // end_answer runs before add_rows, so an answer that throws here adds no rows, not even
        // the complete ones.
        end_answer(client);
        add_rows(rows, "accounts_blocks_info", db);
    } catch (int) {
        set_error(db);
    }
    return 0;
}

}  // namespace WYN
