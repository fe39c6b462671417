// The command "user_reports_telephony". Durations are summed in 64 bits, so a total over many
// long calls cannot overflow; a total that fits 32 bits reads as it always did.
#include "cgi/selfcare/user_reports_telephony.h"

#include <map>
#include <utility>

#include "cgi/cmd_registrar.h"
#include "cgi/prototype.h"
#include "cgi/text_format.h"
#include "cgi/webconfig.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<user_ReportsTelephony, Cmd> prototype;

constexpr int rpc_telephony_report = -0x4099;

// "%i:%i:%i" of hours, minutes and seconds with C's division: 3725 is 1:2:5, -61 is 0:-1:-1.
std::string duration_text(long long seconds) {
    // The parts are not padded, so 3600 reads 1:0:0 and 59 reads 0:0:59.
    return format_int64(seconds / 3600) + ":" + format_int64((seconds / 60) % 60) + ":" +
           format_int64(seconds % 60);
}

}  // namespace

int user_ReportsTelephony::register_self() {
    return CmdRegistrar::instance()->add("user_reports_telephony", "user_reports_telephony.xml",
                                         this);
}

int user_ReportsTelephony::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    xmlNodePtr db = db_node(doc);
    if (db == nullptr) {
        return 0;
    }
    time_t start = -1;
    time_t end = -1;
    if (!add_period_frame(params, start, end, db)) {
        return 0;
    }
    // "yes" (or nothing) lists every call, "no" the calls that lasted; any other value none.
    std::string show_zero;
    // The setting is read once per run, before the call, so one filter holds for the whole answer.
    WebConfig::instance()->get("show_zero_calls", show_zero);
    if (show_zero.empty()) {
        show_zero = "yes";
    }
    try {
        client.call(rpc_telephony_report);
        // The period is written to the raw stream and sent with send(); the call fields are then
        // read from that stream, while both counts are read through client.
        RPC2Stream& s = client.stream();
        s.put_time(start);
        s.put_time(end);
        s.send();
        std::vector<std::vector<std::string>> rows;
        std::map<std::string, std::pair<double, long long>> totals;
        const int groups = checked_count(client.get_int());
        for (int g = 0; g < groups; ++g) {
            const int n = checked_count(client.get_int());
            for (int i = 0; i < n; ++i) {
                // All seven fields are read before the filter decides, so a skipped call still
                // leaves the stream at the start of the next record.
                const time_t first = s.get_time();
                const time_t second = s.get_time();
                const int duration = s.get_int();
                const std::string text1 = s.get_string();
                const std::string text2 = s.get_string();
                const std::string key = s.get_string();
                const double amount = s.get_double();
                // A skipped call adds to neither the rows nor its key's total.
                if (!(show_zero == "yes" || (show_zero == "no" && duration > 0))) {
                    continue;
                }
                std::string t1;
                std::string t2;
                format_time(&first, t1);
                format_time(&second, t2);
                rows.push_back({t1, t2, duration_text(duration), text1, text2, key,
                                format_double("%.4f", amount)});
                // operator[] starts an unseen key at (0.0, 0), and the int duration adds into the
                // 64-bit half: calls of 1800 s and 2000 s under one key sum to 3800, shown as
                // 1:3:20.
                auto& total = totals[key];
                total.first += amount;
                total.second += duration;
            }
        }
        // The total rows follow all call rows, one per key of a kept call; the key sits in the
        // sixth column, as in the call rows, and the amount keeps four decimals.
        for (const auto& t : totals) {
            rows.push_back({"Total:", "", duration_text(t.second.second), "", "", t.first,
                            format_double("%.4f", t.second.first)});
        }
        end_answer(client);
        add_rows(rows, "user_tel_report", db);
    } catch (int) {
        set_error(db);
    }
    return 0;
}

}  // namespace WYN
