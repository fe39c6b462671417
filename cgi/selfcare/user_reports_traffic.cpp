// The commands "user_reports_traffic" and "user_reports_traffic_detail".
#include "cgi/selfcare/user_reports_traffic.h"

#include <cstdio>

#include "cgi/cmd_registrar.h"
#include "cgi/page.h"
#include "cgi/prototype.h"
#include "cgi/text_format.h"
#include "cgi/traffic_record.h"
#include "cgi/web_entry.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

// There are two prototypes, one for each command class in this file, each with its own
// registration below.
Prototype<user_ReportsIPTraffic, Cmd> summary_prototype;
Prototype<user_ReportsIPTrafficDetail, Cmd> detail_prototype;

constexpr int rpc_traffic_report = -0x4009;
constexpr int rpc_traffic_detail = -0x4031;

}  // namespace

int user_ReportsIPTraffic::register_self() {
    return CmdRegistrar::instance()->add("user_reports_traffic", "user_reports_traffic.xml", this);
}

int user_ReportsIPTraffic::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    time_t start = -1;
    time_t end = -1;
    if (!add_period_frame(params, start, end, db)) {
        return 0;
    }
    try {
        client.call(rpc_traffic_report);
        client.begin_params();
        client.put_time(start);
        client.put_time(end);
        client.end_params();
        client.get_int();
        // The int before this double is dropped; the double is a divisor base whose square scales
        // each amount: 2097152 with unit 1024 prints 2.00.
        const double unit = client.get_double();
        const int n = checked_count(client.get_int());
        std::vector<std::vector<std::string>> rows;
        double total = 0.0;
        for (int i = 0; i < n; ++i) {
            // The leading int of each row is read only to reach the name that follows it.
            client.get_int();
            // The name is kept whole, however long, up to its first NUL.
            const std::string name = c_text(client.get_string());
            const long long amount = client.get_int64();
            const double a = client.get_double();
            const double b = client.get_double();
            const double c = client.get_double();
            // The columns are the name, the scaled amount, and a and b to four decimals; c is not
            // shown, only summed into the figure stored as sum_with_tax.
            rows.push_back({name,
                            format_double("%.2f", static_cast<double>(amount) / (unit * unit)),
                            format_double("%.4f", a), format_double("%.4f", b)});
            total += c;
        }
        // The table and the sum are added only after the answer has ended cleanly, so a throw
        // leaves only the log line and the error mark.
        end_answer(client);
        add_rows(rows, "accounts_traffic_info", db);
        add_data({format_double("%.2f", total)}, "sum_with_tax", db);
    } catch (int) {
        fprintf(stderr, "Exception in selfcare_traffic_report!\n");
        set_error(db);
    }
    return 0;
}

int user_ReportsIPTrafficDetail::register_self() {
    return CmdRegistrar::instance()->add("user_reports_traffic_detail",
                                         "user_reports_traffic_detail.xml", this);
}

int user_ReportsIPTrafficDetail::run(xmlDocPtr doc, CgiParams& params, DexoClient& client,
                                     Page& page) {
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    time_t start = -1;
    time_t end = -1;
    // On a rejected period both page parameters are still set, to -1, so the page always gets
    // start__ and end__.
    if (!add_period_frame(params, start, end, db)) {
        page.params()["start__"] = "-1";
        page.params()["end__"] = "-1";
        return 0;
    }
    // The accepted period goes to the page as whole seconds through format_int64, before the call,
    // so it is set even if the call then fails.
    page.params()["start__"] = format_int64(start);
    page.params()["end__"] = format_int64(end);
    try {
        // The row limit is fetched before the call and sent ahead of the period as the first
        // parameter; the same limit then caps the count that checked_count accepts.
        const int limit = traffic_detail_report_size();
        client.call(rpc_traffic_detail);
        client.put_int(limit);
        client.put_time(start);
        client.put_time(end);
        client.send();
        // More records than were asked for is a malformed answer: none of the surplus is kept.
        const int n = checked_count(client.get_int(), limit);
        std::vector<std::vector<std::string>> rows;
        // One ProtocolNames and one TrafficRecord serve every row; read_traffic_record refills r
        // on each pass, so no field carries over between records.
        ProtocolNames protocols;
        TrafficRecord r;
        for (int i = 0; i < n; ++i) {
            read_traffic_record(client, r);
            // The time, service and class go through record_value; the account, packets, bytes and
            // ports are printed as ints, the addresses as IPv4 text, and the protocol by name.
            rows.push_back(
                {record_value(record_time_text(r.time)),
                 record_value(format_labelled(r.service_name, r.service)), format_int(r.account),
                 record_value(format_labelled(r.tclass_name, r.tclass)), format_ipv4(r.s_addr),
                 format_ipv4(r.d_addr), format_int(r.packets), format_int(r.bytes),
                 format_int(r.s_port), format_int(r.d_port), protocols.name(r.proto)});
        }
        // The detail rows are added only after end_answer returns, so a failed or cut-short answer
        // shows the error mark and no partial table.
        end_answer(client);
        add_rows(rows, "accounts_traffic_info_detail", db);
    } catch (int) {
        fprintf(stderr, "Exception in selfcare_traffic_report_detail!\n");
        set_error(db);
    }
    return 0;
}

}  // namespace WYN
