// The commands "user_services_list", "user_service_info" and "user_service_change_pass".
#include "cgi/selfcare/user_services.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cgi/cmd_registrar.h"
#include "cgi/password_change.h"
#include "cgi/prototype.h"
#include "cgi/text_format.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<user_ServicesList, Cmd> list_prototype;
Prototype<user_ServicesInfo, Cmd> info_prototype;
Prototype<user_ServicesChange, Cmd> change_prototype;

constexpr int rpc_service_links = -0x4023;
constexpr int rpc_service_link_info = -0x4024;
constexpr int rpc_change_service_password = -0x4025;

// A count read from the core; a negative one makes the answer unreadable.
int read_count(DexoClient& client) {
    const int n = client.get_int();
    if (n < 0) {
        // The int thrown here is caught by the catch (int) of the run that is reading the answer.
        throw static_cast<int>(EBADMSG);
    }
    return n;
}

// row_cols holds a number as text: "0" for ordinary cells, or a row count for cells that cover
// several rows.
TableCell cell(std::string value, std::string row_cols, const char* align) {
    TableCell c;
    c.value = std::move(value);
    c.row_cols = std::move(row_cols);
    c.align_param = align;
    return c;
}

// A section of labelled amounts, each shown as amount / unit.
void add_amounts(Cmd& cmd, DexoClient& client, int unit, const char* row_name, xmlNodePtr db) {
    const int n = read_count(client);
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < n; ++i) {
        std::string label = client.get_string();
        const long long amount = client.get_int64();
        // With unit 1024, an amount of 1536 shows as 1.5 and -1536 shows as -1.5.
        rows.push_back({std::move(label),
                        format_default(static_cast<double>(amount) / static_cast<double>(unit))});
    }
    cmd.add_rows(rows, row_name, db);
}

}  // namespace

// --- user_services_list

int user_ServicesList::register_self() {
    return CmdRegistrar::instance()->add("user_services_list", "user_services_list.xml", this);
}

int user_ServicesList::run(xmlDocPtr doc, CgiParams&, DexoClient& client, Page&) {
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    try {
        // The call carries no parameters. Per link, the answer carries id, number, type, label,
        // two texts and two doubles, in that order.
        client.call(rpc_service_links);
        const int n = read_count(client);
        std::vector<std::vector<LinkCell>> rows;
        for (int i = 0; i < n; ++i) {
            const int slink_id = client.get_int();
            // Seven cells: number, type name, label, the two texts and the two doubles. The id is
            // used only to build links.
            std::vector<LinkCell> row(7);
            row[0].value = format_int(client.get_int());
            const int type = client.get_int();
            row[1].value = service_type_name(type);
            row[2].value = client.get_string();
            // Type 3 links to its details, and types 5 and 6 link to their password change. Other
            // types get no link.
            if (type == 3) {
                row[2].link = "cmd=user_service_info&slink_id=" + format_int(slink_id);
            } else if (type == 5 || type == 6) {
                row[2].link = "cmd=user_service_change_pass&slink_id=" + format_int(slink_id);
            }
            row[3].value = client.get_string();
            row[4].value = client.get_string();
            row[5].value = format_default(client.get_double());
            row[6].value = format_default(client.get_double());
            rows.push_back(std::move(row));
        }
        // Rows are added only after the answer has ended, so a broken answer leaves the list
        // empty.
        end_answer(client);
        add_link_rows(rows, "service_list", db);
    } catch (int) {
        fprintf(stderr, "Exeption received while selfcare services list query\n");
        set_error(db);
        // end_call is still made after a failure so that the same client can carry a next call, as
        // next_call_after in the tests checks.
        client.end_call();
    }
    return 0;
}

// --- user_service_info

bool border_less(const BorderEntry& a, const BorderEntry& b) {
    // The order is strict and uses the border alone, so equal borders compare false both ways.
    return a.border < b.border;
}

void build_border_rows(std::vector<BorderEntry>& entries,
                       std::vector<std::vector<TableCell>>& table) {
    // std::sort is not stable, so entries with equal borders come out in no fixed order.
    std::sort(entries.begin(), entries.end(), border_less);
    const size_t n = entries.size();
    // The first entry of a run of two or more equal borders spans the run; the others 0.
    std::vector<size_t> span(n, 0);
    // Borders 10, 10, 20 give spans 2, 0, 0. A run of one keeps 0.
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && entries[j].border == entries[i].border) {
            ++j;
        }
        if (j - i > 1) {
            span[i] = j - i;
        }
        i = j;
    }
    for (size_t i = 0; i < n; ++i) {
        const BorderEntry& e = entries[i];
        const bool max = e.kind == 1;
        std::vector<TableCell> row;
        row.push_back(cell(e.name, "0", "left"));
        const bool run_start = i == 0 || e.border != entries[i - 1].border;
        // For kind 1, only the first row of a run gets border and price cells, spanning span[i];
        // the later rows of the run hold the name alone. Other kinds always get both cells, with
        // cols "0".
        if (!max || run_start) {
            const std::string cols = max ? format_int64(static_cast<long long>(span[i])) : "0";
            row.push_back(cell(format_int64(e.border), cols, "center"));
            row.push_back(cell(format_default(e.price), cols, "center"));
        }
        if (!max) {
            row.push_back(cell(e.kind == 2 ? "Sum" : "---", "0", "center"));
        } else if (i == 0) {
            row.push_back(cell("Max", format_int64(static_cast<long long>(n)), "center"));
        }
        table.push_back(std::move(row));
    }
}

int user_ServicesInfo::register_self() {
    return CmdRegistrar::instance()->add("user_service_info", "user_services_info.xml", this);
}

int user_ServicesInfo::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    xmlNodePtr db = db_node(doc);
    // atoi reads the leading digits: "31abc" gives 31, and a missing slink_id gives 0, which is
    // still sent.
    const int slink_id = atoi(param(params, "slink_id").c_str());
    if (db == nullptr) {
        return 0;
    }
    try {
        client.call(rpc_service_link_info);
        client.put_int(slink_id);
        client.send();
        // The head is type, int, string, int and two doubles. Only the type is kept.
        const int type = client.get_int();
        client.get_int();
        client.get_string();
        client.get_int();
        client.get_double();
        client.get_double();
        // Any type other than 3 ends the answer after the head and writes nothing.
        if (type != 3) {
            end_answer(client);
            return 0;
        }
        const int unit = client.get_int();
        // The unit divides every amount and border below, so a unit of 0 is taken as a broken
        // answer.
        if (unit == 0) {
            throw static_cast<int>(EBADMSG);
        }
        // Each section is added as soon as it is read, so a later failure keeps the sections
        // written before it.
        add_amounts(*this, client, unit, "downloaded_curr", db);
        add_amounts(*this, client, unit, "prepaid_old", db);

        const int groups = read_count(client);
        std::vector<std::vector<LinkCell>> links;
        for (int i = 0; i < groups; ++i) {
            const int item_id = client.get_int();
            std::vector<LinkCell> row(4);
            // The cells are the two addresses, the login, and the Change link.
            row[0].value = format_ipv4(client.get_int());
            row[1].value = format_ipv4(client.get_int());
            row[2].value = client.get_string();
            row[3].value = "Change";
            // The login is encoded so that "&item_id=..." or "#" in it cannot change the
            // group that the link names or cut the session key off.
            row[3].link = "cmd=user_service_change_pass&slink_id=" + format_int(slink_id) +
                          "&item_id=" + format_int(item_id) +
                          "&login=" + percent_encode(row[2].value);
            links.push_back(std::move(row));
        }
        add_link_rows(links, "ip_groups", db);

        const int borders = read_count(client);
        std::vector<BorderEntry> by_kind[3];  // kinds 1, 2 and 0
        for (int i = 0; i < borders; ++i) {
            BorderEntry e;
            e.name = client.get_string();
            const long long amount = client.get_int64();
            e.price = client.get_double();
            e.kind = client.get_int();
            if (amount == INT64_MIN && unit == -1) {
                throw static_cast<int>(EBADMSG);  // the quotient does not fit
            }
            // Integer division truncates toward zero: -1536 with unit 1024 gives -1, and with unit
            // -1024 gives 1.
            e.border = amount / unit;
            // Entries of any kind other than 1, 2 and 0 are read but dropped.
            if (e.kind == 1) {
                by_kind[0].push_back(std::move(e));
            } else if (e.kind == 2) {
                by_kind[1].push_back(std::move(e));
            } else if (e.kind == 0) {
                by_kind[2].push_back(std::move(e));
            }
        }
        std::vector<std::vector<TableCell>> table;
        // Max rows come first, then Sum, then kind 0; each list is sorted on its own.
        for (auto& list : by_kind) {
            build_border_rows(list, table);
        }
        add_table_rows(table, "borders", db);

        // prepaid_rate follows the borders in the answer, so it is read and written last.
        add_amounts(*this, client, unit, "prepaid_rate", db);
        end_answer(client);
    } catch (int) {
        fprintf(stderr, "Exeption received while selfcare service info qury \n");
        set_error(db);
        client.end_call();
    }
    return 0;
}

// --- user_service_change_pass

int user_ServicesChange::register_self() {
    return CmdRegistrar::instance()->add("user_service_change_pass",
                                         "user_services_change_pass.xml", this);
}

int user_ServicesChange::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    const std::string old_password = param(params, "old_password");
    const std::string new_password = param(params, "new_password");
    const std::string repeated = param(params, "new_password_ret");
    const std::string login = param(params, "login");
    const std::string slink_text = param(params, "slink_id");
    const std::string item_text = param(params, "item_id");
    // atoi turns "35x" into 35, while the echo below keeps the raw text.
    const int slink_id = atoi(slink_text.c_str());
    const int item_id = atoi(item_text.c_str());
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    // A valid form needs all three password fields, equal new entries, a new password that
    // bad_new_password accepts, and a nonzero slink_id. An item_id of 0 is allowed and asks for
    // the link's own password.
    const bool valid = !old_password.empty() && !new_password.empty() && !repeated.empty() &&
                       new_password == repeated && !bad_new_password(new_password) && slink_id != 0;
    if (valid) {
        // The parameters go out as slink_id, item_id, old password, new password and repeated
        // password.
        add_password_change_result(*this, client, rpc_change_service_password, db, [&] {
            client.begin_params();
            client.put_int(slink_id);
            client.put_int(item_id);
            client.put_string(old_password);
            client.put_string(new_password);
            client.put_string(repeated);
        });
    } else if (!old_password.empty() || !new_password.empty() || !repeated.empty()) {
        add_data({"2"}, "password_change_result", db);
    }
    // The echoes are always written last, with the raw parameter text, whatever happened to the
    // change.
    add_data({login}, "login", db);
    add_data({slink_text}, "slink_id", db);
    add_data({item_text}, "item_id", db);
    return 0;
}

}  // namespace WYN
