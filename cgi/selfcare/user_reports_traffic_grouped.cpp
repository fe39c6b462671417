// The commands "user_reports_traffic_group_day" and "user_reports_traffic_group_ip": one shape,
// told once in run_grouped. Traffic amounts of one class in one group add up with
// two's-complement wrap, as the 64-bit counters of the core do; no amount can overflow.
#include "cgi/selfcare/user_reports_traffic_grouped.h"

#include <cstdint>
#include <map>

#include "cgi/cgi_params.h"
#include "cgi/cmd_registrar.h"
#include "cgi/page.h"
#include "cgi/prototype.h"
#include "cgi/text_format.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<user_ReportsIPTrafficGrouped, Cmd> day_prototype;
Prototype<user_ReportsIPTrafficGroupedByIP, Cmd> ip_prototype;

constexpr int rpc_traffic_grouped = -0x4010;
constexpr int rpc_traffic_by_ip = -0x4018;

struct Shape {
    int function;
    bool by_day;  // else by address
    const char* row_name;
};

struct Group {
    std::string label;
    std::map<int, uint64_t> traffic;  // per class
    double sum = 0.0;
};

void run_grouped(Cmd& cmd, const Shape& shape, xmlNodePtr db, CgiParams& params, DexoClient& client,
                 Page& page) {
    // Both stay -1 until add_period_frame fills them. When it returns false, the core is not
    // called and no row is written.
    time_t start = -1;
    time_t end = -1;
    if (!cmd.add_period_frame(params, start, end, db)) {
        return;
    }
    // The period goes to the page before the call, so it is there even when the call fails.
    page.params()["start__"] = format_int64(start);
    page.params()["end__"] = format_int64(end);
    try {
        client.call(shape.function);
        client.begin_params();
        client.put_time(start);
        client.put_time(end);
        if (shape.by_day) {
            client.put_int(2);
        }
        client.end_params();
        // The two ints ahead of the unit are read and dropped. They must still be read so that the
        // items after them are read in the right order.
        client.get_int();
        client.get_int();
        // Every amount is later shown divided by unit squared. With unit 1024, an amount of
        // 2097152 shows as 2.00.
        const double unit = client.get_double();
        const int n = Cmd::checked_count(client.get_int());
        std::map<int, std::string> classes;
        std::vector<Group> groups;
        // Each group is a label, either a day formatted by format_time or an IPv4 address,
        // followed by m class entries.
        for (int i = 0; i < n; ++i) {
            Group g;
            if (shape.by_day) {
                const time_t day = client.get_time();
                cmd.format_time(&day, g.label);
            } else {
                g.label = format_ipv4(client.get_int());
            }
            const int m = Cmd::checked_count(client.get_int());
            for (int k = 0; k < m; ++k) {
                const int tclass = client.get_int();
                // A name read later for the same class number replaces the earlier one. The map's
                // ascending keys fix the column order of every row and of the header.
                classes[tclass] = client.get_string();
                // A class that repeats within one group adds to its amount rather than opening a
                // second column.
                g.traffic[tclass] += static_cast<uint64_t>(client.get_int64());
                if (shape.by_day) {
                    // Of the two doubles in a day's class entry, the first is dropped and the
                    // second goes into the sum column.
                    client.get_double();
                    g.sum += client.get_double();
                }
            }
            groups.push_back(std::move(g));
        }
        // Rows are built only after the whole answer is read and ended, so a throw anywhere before
        // this point leaves the page without rows.
        Cmd::end_answer(client);

        const double divisor = unit * unit;
        std::vector<std::vector<std::string>> rows;
        rows.reserve(groups.size());
        for (const Group& g : groups) {
            std::vector<std::string> row{g.label};
            for (const auto& c : classes) {
                auto found = g.traffic.find(c.first);
                // A group lacking a class shows 0.00. The stored total is read back as signed, so
                // a wrapped total shows as negative.
                row.push_back(found == g.traffic.end()
                                  ? "0.00"
                                  : format_double("%.2f", static_cast<double>(
                                                              static_cast<int64_t>(found->second)) /
                                                              divisor));
            }
            if (shape.by_day) {
                row.push_back(format_double("%.2f", g.sum));
            }
            rows.push_back(std::move(row));
        }
        // The group rows are added before the header row custom_tabs.
        cmd.add_rows(rows, shape.row_name, db);
        std::vector<std::string> heads;
        for (const auto& c : classes) {
            // A class whose name c_text finds empty is headed "unknown".
            heads.push_back(c_text(c.second).empty() ? "unknown" : c.second);
        }
        cmd.add_rows({heads}, "custom_tabs", db);
    } catch (int) {
        Cmd::set_error(db);
    }
}

}  // namespace

int user_ReportsIPTrafficGrouped::register_self() {
    return CmdRegistrar::instance()->add("user_reports_traffic_group_day",
                                         "user_reports_traffic_group_day.xml", this);
}

int user_ReportsIPTrafficGrouped::run(xmlDocPtr doc, CgiParams& params, DexoClient& client,
                                      Page& page) {
    // Without the db node, nothing is called or written.
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    std::string graph;
    // is_graph is "1" when display_graph reads as a nonzero number, else "0". It is set before the
    // period check, so it stands even when run_grouped returns early.
    params.get("display_graph", graph);
    page.params()["is_graph"] = text_to_int(graph) != 0 ? "1" : "0";
    run_grouped(*this, {rpc_traffic_grouped, true, "accounts_traffic_group_info"}, db, params,
                client, page);
    return 0;
}

int user_ReportsIPTrafficGroupedByIP::register_self() {
    return CmdRegistrar::instance()->add("user_reports_traffic_group_ip",
                                         "user_reports_traffic_group_ip.xml", this);
}

int user_ReportsIPTrafficGroupedByIP::run(xmlDocPtr doc, CgiParams& params, DexoClient& client,
                                          Page& page) {
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    run_grouped(*this, {rpc_traffic_by_ip, false, "accounts_traffic_group_by_ip_info"}, db, params,
                client, page);
    return 0;
}

}  // namespace WYN
