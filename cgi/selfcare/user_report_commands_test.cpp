// The report commands and the download against the simulated core, with the fixture
// sim/core/scenarios/reports.json: what they write below /WYN/db and into the page parameters,
// what the core was asked, and how each failure shows.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/cgi_params.h"
#include "cgi/cmd.h"
#include "cgi/cmd_registrar.h"
#include "cgi/page.h"
#include "cgi/selfcare/user_download.h"
#include "cgi/testing/capture_output.h"
#include "cgi/testing/unclean_ends.h"
#include "cgi/web_entry.h"
#include "cgi/xml_holders.h"
#include "dexo/dexo_client.h"
#include "tests/support/sim_core.h"

namespace WYN {
namespace {

// The page document that each run starts from. The commands write their output inside the empty db
// element, so every XPath helper below looks under /WYN/db.
const char kTemplate[] = "<WYN><title>t</title><db/></WYN>";
// 1 November 2023 00:00 to 1 December 2023 00:00 UTC.
const char kPeriod[] =
    "s_hour=0&s_min=0&s_mday=1&s_mon=10&s_year=2023&e_hour=0&e_min=0&e_mday=1&e_mon=11&e_year="
    "2023";
// The Unix times that kPeriod should become once ReportRun sets TZ to UTC. s_mon=10 and e_mon=11
// give November and December, so the month counts from 0 as in struct tm. kEnd - kStart = 2592000,
// which is 30 × 86400.
const long long kStart = 1698796800;
const long long kEnd = 1701388800;

// The shipped fixture, with extra top-level keys (", \"faults\": ...") when given.
std::string fixture(const std::string& extra = "") {
    // Reads the shipped scenario whole. The text is read from the file again on every call, so the
    // extra keys of one test never reach another.
    std::ifstream in(SimCore::scenario_file("reports.json"));
    std::stringstream text;
    text << in.rdbuf();
    std::string sc = text.str();
    if (!extra.empty()) {
        // Inserts the extra text just before the last '}', which closes the top-level object. The
        // text must therefore be bare "key": value pairs with no leading comma; the comma is added
        // here.
        sc.insert(sc.rfind('}'), ", " + extra);
    }
    return sc;
}

// One command run inside the session of login, on a fresh template.
class ReportRun {
  public:
    // The whole run happens in the constructor: log in, look up the command, run it under output
    // capture, then disconnect. The fields below are then read by the test. A tmpl of nullptr
    // leaves doc_ empty, so the command gets a null document; the download runs use this.
    ReportRun(SimCore& core, const std::string& name, const std::string& query,
              const char* login = "alice", const char* tmpl = kTemplate)
        : client_("127.0.0.1", static_cast<uint16_t>(core.port())) {
        // tzset makes the new TZ take effect at once. The expected "hh:mm:ss d/m/yyyy" cells and
        // ctime_of both depend on UTC here.
        setenv("TZ", "UTC", 1);
        tzset();
        if (tmpl != nullptr) {
            doc_.reset(xmlReadMemory(tmpl, static_cast<int>(strlen(tmpl)), "t.xml", nullptr, 0));
        }
        // Each fixture user's password is its login plus "-pw". A failed login is recorded, but
        // the run still goes on.
        EXPECT_EQ(client_.login(login, (std::string(login) + "-pw").c_str(), "10.0.0.1"), 0);
        std::string file;
        Cmd* cmd = CmdRegistrar::instance()->find(name, file);
        // An unregistered name fails the test and leaves result at -99 and every other field
        // empty.
        if (cmd == nullptr) {
            ADD_FAILURE() << name << " is not registered";
            return;
        }
        CgiParams params(query);
        Page page;
        // The page's own header is set before the run. Tests then tell a page (text/html first)
        // from a file the command writes itself (application/x-download first).
        page.add_header("Content-Type: text/html; charset=UTF-8");
        {
            // page.flush runs inside the capture, so whatever the page writes lands in out or err
            // too.
            CaptureOutput capture;
            result = cmd->run(doc_.get(), params, client_, page);
            page.flush();
            out = capture.out();
            err = capture.err();
        }
        page_params = page.params();
        // Waiting for the core's disconnect event means the call lines are read only after the
        // core has seen the session end.
        client_.disconnect();
        core.wait_for_event("disconnect");
        // core.events returns every call since the core started, not only this run's. When several
        // runs share one core, calls grows from run to run; the "5u" and running-count checks
        // below rely on this.
        for (const std::string& line : core.events("call")) {
            calls.push_back(line);
        }
    }

    // XPath string conversion applies. A node-set yields the string value of its first node and an
    // empty set yields "". A number yields its decimal text, which count() parses. The returned
    // char pointer is copied into the std::string before the holder frees it.
    std::string text(const std::string& xpath) {
        XPathContextHolder ctx(xmlXPathNewContext(doc_.get()));
        XPathObjectHolder obj(xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx.get()));
        XmlCharHolder s(xmlXPathCastToString(obj.get()));
        return reinterpret_cast<const char*>(s.get());
    }
    int count(const std::string& xpath) { return std::stoi(text("count(" + xpath + ")")); }
    // The cells of the rows of row_name, each row's cells joined by "|".
    std::vector<std::string> rows(const std::string& row_name) {
        std::vector<std::string> out;
        const int n = count("/WYN/db/row[row_name='" + row_name + "']");
        for (int i = 1; i <= n; ++i) {
            const std::string row = "/WYN/db/row[row_name='" + row_name + "'][" +
                                    std::to_string(i) + "]/row_params/param_value";
            std::string joined;
            for (int k = 1; k <= count(row); ++k) {
                // The brackets make [k] index the whole set of that row's param_value nodes in
                // document order.
                joined += (k > 1 ? "|" : "") + text("(" + row + ")[" + std::to_string(k) + "]");
            }
            out.push_back(joined);
        }
        return out;
    }
    // Gives "" both when the var is absent and when its value is empty; tests that need to tell
    // these apart use count instead.
    std::string data(const std::string& var) {
        return text("/WYN/db/data[var='" + var + "']/value");
    }

    // -99 is not a value the tests expect from any command, so it shows that run was never called.
    int result = -99;
    std::string out;
    std::string err;
    std::map<std::string, std::string> page_params;
    std::vector<std::string> calls;

  private:
    XmlDocHolder doc_;
    DexoClient client_;
};

// ctime_r writes the fixed "Www Mmm dd hh:mm:ss yyyy\n" form, including the trailing newline, so
// buf has room to spare. The expected detail cells and download times therefore end in that
// newline. The time zone is the UTC that ReportRun sets.
std::string ctime_of(long long t) {
    time_t v = static_cast<time_t>(t);
    char buf[64];
    ctime_r(&v, buf);
    return buf;
}

// Every report command that asks the core for a period.
const char* const kReportCommands[] = {"user_reports_services",
                                       "user_reports_telephony",
                                       "user_reports_traffic",
                                       "user_reports_traffic_detail",
                                       "user_reports_traffic_group_day",
                                       "user_reports_traffic_group_ip",
                                       "user_reports_dialup"};

// With no start and end fields in the query, each command only fills the date pickers and hides
// the data. Only the detail command still sets start__ and end__ (to -1), and only the per-day
// grouped command passes display_graph on as is_graph.
TEST(ReportCommandsTest, WithoutAPeriodOnlyTheDatesAndNoCall) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    for (const char* name : kReportCommands) {
        ReportRun run(core, name, "s_min=5&display_graph=1");
        EXPECT_EQ(run.result, 0) << name;
        EXPECT_EQ(run.data("data_invisible"), "_YES_") << name;
        EXPECT_EQ(run.count("/WYN/db/dates/s_year"), 11) << name;
        EXPECT_EQ(run.count("/WYN/db/row"), 0) << name;
        EXPECT_EQ(run.count("/WYN/db/data[var='cur_period_start']"), 0) << name;
        EXPECT_EQ(run.text("/WYN/db/@error"), "") << name;
        EXPECT_TRUE(run.calls.empty()) << name;
        const std::string detail = std::string(name) == "user_reports_traffic_detail" ? "-1" : "";
        EXPECT_EQ(run.page_params["start__"], detail) << name;
        EXPECT_EQ(run.page_params["end__"], detail) << name;
        const std::string graph = std::string(name) == "user_reports_traffic_group_day" ? "1" : "";
        EXPECT_EQ(run.page_params["is_graph"], graph) << name;
    }
}

TEST(ReportCommandsTest, PeriodOutsideTheCoresTimesIsAnErrorAndNoCall) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    const std::string period = kPeriod;
    const std::string start_year = "s_year=2023";
    const std::string end_year = "e_year=2023";
    // Each query copies kPeriod and swaps one year. 2147483648 is one past INT32_MAX, -2147483648
    // is INT32_MIN, and 2040 lies past 2^31 - 1 seconds after 1970, which falls in January 2038.
    // Every command must refuse all four with the ERROR attribute and no call.
    const std::string queries[] = {
        std::string(period).replace(period.find(start_year), start_year.size(),
                                    "s_year=2147483648"),
        std::string(period).replace(period.find(end_year), end_year.size(), "e_year=-2147483648"),
        std::string(period).replace(period.find(start_year), start_year.size(), "s_year=2040"),
        std::string(period).replace(period.find(end_year), end_year.size(), "e_year=2040"),
    };
    for (const char* name : kReportCommands) {
        for (const std::string& query : queries) {
            ReportRun run(core, name, query + "&display_graph=1");
            const std::string what = std::string(name) + " " + query;
            EXPECT_EQ(run.result, 0) << what;
            EXPECT_EQ(run.text("/WYN/db/@error"), "ERROR") << what;
            EXPECT_EQ(run.data("data_invisible"), "_YES_") << what;
            EXPECT_EQ(run.count("/WYN/db/row"), 0) << what;
            EXPECT_TRUE(run.calls.empty()) << what;
            const std::string detail =
                std::string(name) == "user_reports_traffic_detail" ? "-1" : "";
            EXPECT_EQ(run.page_params["start__"], detail) << what;
        }
    }
}

TEST(ReportCommandsTest, ServiceChargesInArrivalOrderWithBothTotals) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    ReportRun run(core, "user_reports_services", kPeriod);
    EXPECT_EQ(run.data("cur_period_start"), "00:00:00 1/11/2023");
    EXPECT_EQ(run.data("cur_period_end"), "00:00:00 1/12/2023");
    EXPECT_EQ(run.rows("accounts_service_info"),
              (std::vector<std::string>{"22:13:20 14/11/2023|1.25|AT&T <b>'x'</b>|7|",
                                        "23:13:20 14/11/2023|2.50|A|-3|",
                                        "00:13:20 15/11/2023|0.10|Über|0|"}));
    EXPECT_EQ(run.data("sum_with_tax"), "4.62");
    EXPECT_EQ(run.data("sum_without_tax"), "3.85");
    // The totals follow the rows.
    EXPECT_EQ(run.text("name(/WYN/db/*[last()])"), "data");
    EXPECT_EQ(run.text("/WYN/db/*[last()]/var"), "sum_without_tax");
    EXPECT_EQ(run.err, "discount_with_tax:1.5\ndiscount_with_tax:4.5\ndiscount_with_tax:4.62\n");
    ASSERT_EQ(run.calls.size(), 1u);
    // The call must carry the period as two time items, start then end, with the exact Unix times
    // of kPeriod.
    EXPECT_NE(run.calls[0].find("[{\"type\":\"time\",\"value\":" + std::to_string(kStart) +
                                "},{\"type\":\"time\",\"value\":" + std::to_string(kEnd) + "}]"),
              std::string::npos)
        << run.calls[0];
}

// The items of one charge of rpc_services_report.
std::string charge(int day, const char* without_tax, const char* with_tax, const char* text) {
    // The items are int 1, the time of the day after 1700000000 (22:13:20 14/11/2023 UTC),
    // without-tax and with-tax doubles, the text, int 2 and an empty string. The last two show as
    // the fourth and fifth cells of each row.
    return std::string(R"({"int": 1}, {"time": )") + std::to_string(1700000000 + day * 86400) +
           R"(}, {"double": )" + without_tax + R"(}, {"double": )" + with_tax +
           R"(}, {"string": ")" + text + R"("}, {"int": 2}, {"string": ""})";
}

TEST(ReportCommandsTest, ServiceChargesOfTwoGroupsOfTwo) {
    // The answer starts with the group count 2, and each group starts with its own count 2 before
    // its charges.
    SimCore core(fixture(R"("functions": {"rpc_services_report": {"answer": [{"int": 2}, {"int": 2},
        )" + charge(0, "1.25", "1.5", "a") +
                         ", " + charge(1, "2.5", "3", "b") + R"(, {"int": 2}, )" +
                         charge(2, "0.1", "0.12", "c") + ", " + charge(3, "0.15", "0.18", "d") +
                         "]}}"));
    ASSERT_EQ(core.start(), 0) << core.error();
    ReportRun run(core, "user_reports_services", kPeriod);
    EXPECT_EQ(run.rows("accounts_service_info"),
              (std::vector<std::string>{
                  "22:13:20 14/11/2023|1.25|a|2|", "22:13:20 15/11/2023|2.50|b|2|",
                  "22:13:20 16/11/2023|0.10|c|2|", "22:13:20 17/11/2023|0.15|d|2|"}));
    // 1.25 + 2.5 + 0.1 + 0.15 = 4.00, and 1.5 + 3 + 0.12 + 0.18 = 4.80. The running totals go on
    // across the group boundary, and stderr prints 4.8 without the trailing zero the page shows.
    EXPECT_EQ(run.data("sum_without_tax"), "4.00");
    EXPECT_EQ(run.data("sum_with_tax"), "4.80");
    EXPECT_EQ(run.err,
              "discount_with_tax:1.5\ndiscount_with_tax:4.5\ndiscount_with_tax:4.62\n"
              "discount_with_tax:4.8\n");
    EXPECT_EQ(run.text("/WYN/db/@error"), "");
}

// Rows keep arrival order, then one Total row follows per key. The keys are sorted by bytes: "A"
// (0x41) < "a" (0x61) < "b-key" (0x62) < "Ä" (0xC3 0x84 in UTF-8). The b-key total 26:3:6 is 1:2:5
// + 25:1:1, and 0.5 + 2 gives 2.5000. A negative duration such as 0:-1:-1 passes through
// unchanged.
TEST(ReportCommandsTest, TelephonyListsEveryCallThenTotalsInByteOrderOfTheKeys) {
    // Two calls of the longest duration under one key: their total needs more than 32 bits.
    const std::string longest =
        R"({"int": 2147483647}, {"string": "a"}, {"string": "b"}, {"string": "K"}, {"double": 1})";
    struct Case {
        const char* name;
        std::string extra;
        std::vector<std::string> rows;
    } cases[] = {
        {"the fixture",
         "",
         {"22:13:20 14/11/2023|23:15:25 14/11/2023|1:2:5|5551001|5552001|b-key|0.5000",
          "22:13:20 14/11/2023|22:13:20 14/11/2023|0:0:0|a|b|A|0.0000",
          "22:13:20 14/11/2023|22:13:20 14/11/2023|0:-1:-1|x|y|Ä|1.2500",
          "22:13:20 14/11/2023|23:14:21 15/11/2023|25:1:1|||b-key|2.0000",
          "22:13:20 14/11/2023|22:13:21 14/11/2023|0:0:1|c|d|a|0.2500", "Total:||0:0:0|||A|0.0000",
          "Total:||0:0:1|||a|0.2500", "Total:||26:3:6|||b-key|2.5000",
          "Total:||0:-1:-1|||Ä|1.2500"}},
        {"durations summed past 32 bits",
         R"("functions": {"rpc_telephony_report": {"answer": [{"int": 1}, {"int": 2},
            {"time": 0}, {"time": 0}, )" +
             longest + R"(, {"time": 0}, {"time": 0}, )" + longest + "]}}",
         {"00:00:00 1/1/1970|00:00:00 1/1/1970|596523:14:7|a|b|K|1.0000",
          "00:00:00 1/1/1970|00:00:00 1/1/1970|596523:14:7|a|b|K|1.0000",
          "Total:||1193046:28:14|||K|2.0000"}},
    };
    for (const Case& c : cases) {
        SimCore core(fixture(c.extra));
        ASSERT_EQ(core.start(), 0) << core.error();
        ReportRun run(core, "user_reports_telephony", kPeriod);
        EXPECT_EQ(run.rows("user_tel_report"), c.rows) << c.name;
        EXPECT_EQ(run.text("/WYN/db/@error"), "") << c.name;
    }
}

// Only the first three cells are checked for text and format: the name, then two and four
// decimals. Unlike services, this report writes nothing to stderr.
TEST(ReportCommandsTest, TrafficSummaryRowsAndTotal) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    ReportRun run(core, "user_reports_traffic", kPeriod);
    const std::vector<std::string> rows = run.rows("accounts_traffic_info");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "local & <lan> 'x'|1.00|0.5000|0.5000");
    EXPECT_EQ(rows[1], "name|0.50|1.0000|2.0000");                       // up to the NUL
    EXPECT_EQ(rows[2], std::string(5000, 'L') + "|0.00|0.0000|0.0000");  // kept whole
    EXPECT_EQ(run.data("sum_with_tax"), "4.00");
    EXPECT_EQ(run.err, "");
}

// traffic_detail_report_size() returns a reference to a process-wide row limit. Each case sets it,
// and the call must send the limit as an int item. The fixture's core answered five rows when
// asked for 100 and three when asked for three.
TEST(ReportCommandsTest, TrafficDetailCellsRowLimitAndPeriodParameters) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    struct Case {
        int limit;
        size_t rows;
    } cases[] = {{100, 5}, {3, 3}};
    for (const Case& c : cases) {
        traffic_detail_report_size() = c.limit;
        ReportRun run(core, "user_reports_traffic_detail", kPeriod);
        EXPECT_EQ(run.page_params["start__"], std::to_string(kStart));
        EXPECT_EQ(run.page_params["end__"], std::to_string(kEnd));
        const std::vector<std::string> rows = run.rows("accounts_traffic_info_detail");
        ASSERT_EQ(rows.size(), c.rows);
        EXPECT_NE(
            run.calls.back().find("{\"type\":\"int\",\"value\":" + std::to_string(c.limit) + "}"),
            std::string::npos)
            << run.calls.back();
        // Cells are ctime time, service name (number), account, class name (number), source IP,
        // destination IP, packets, bytes, source port, destination port and protocol. A protocol
        // number with a name shows the name; otherwise the number is shown, as 200 and -1 in rows
        // 3 and 5.
        EXPECT_EQ(rows[0], ctime_of(1700000000) +
                               "|Internet & Co <x> 'y' (1)|5001|world (2)|192.168.0.1|10.0.0.1|10|"
                               "1500|40000|80|tcp");
        EXPECT_EQ(rows[1], ctime_of(1700000060) +
                               "|NUL (2)|5001| (-1)|255.255.255.255|128.0.0.1|1|64|53|53|udp");
        if (c.rows == 5) {
            // 4,100 "&" and " (4)" cut to 3,999 bytes; "Ω" is two bytes, so the class name
            // is cut inside a character.
            const std::string cut = run.text(
                "/WYN/db/row[row_name='accounts_traffic_info_detail'][4]/row_params/"
                "param_value[2]");
            EXPECT_EQ(cut, std::string(3999, '&'));
            // These paths do not filter on row_name; they work because every row of db here is a
            // detail row.
            EXPECT_EQ(run.text("/WYN/db/row[4]/row_params/param_value[5]"), "127.255.255.255");
            EXPECT_EQ(run.text("/WYN/db/row[4]/row_params/param_value[7]"), "2147483647");
            EXPECT_EQ(run.text("/WYN/db/row[4]/row_params/param_value[11]"), "icmp");
            EXPECT_EQ(run.text("/WYN/db/row[3]/row_params/param_value[11]"), "200");
            EXPECT_EQ(run.text("/WYN/db/row[5]/row_params/param_value[11]"), "-1");
        }
    }
    // The limit outlives the test, so it is set back to 100 for the tests that follow.
    traffic_detail_report_size() = 100;
}

TEST(ReportCommandsTest, GroupedReportsAreCrossTablesByClassNumber) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    // The first custom_tabs row names the class columns. Each data row then holds the day or the
    // address and one cell per class, in that column order.
    ReportRun day(core, "user_reports_traffic_group_day",
                  std::string(kPeriod) + "&display_graph=1");
    EXPECT_EQ(day.page_params["is_graph"], "1");
    EXPECT_EQ(day.page_params["start__"], std::to_string(kStart));
    EXPECT_EQ(day.page_params["end__"], std::to_string(kEnd));
    EXPECT_EQ(day.rows("custom_tabs"), (std::vector<std::string>{"unknown|local|world|peering"}));
    // peering: the largest int64 and 1 wrap to the smallest, -2^63 / 2^20.
    EXPECT_EQ(
        day.rows("accounts_traffic_group_info"),
        (std::vector<std::string>{"00:00:00 14/11/2023|0.00|2.00|2.00|0.00|2.25",
                                  "00:00:00 15/11/2023|1.00|0.00|0.00|-8796093022208.00|0.00"}));
    // The per-day call ends with an int item of 2.
    EXPECT_NE(day.calls.back().find(R"({"type":"int","value":2}])"), std::string::npos);

    ReportRun ip(core, "user_reports_traffic_group_ip", kPeriod);
    // The by-IP command sets no is_graph at all, not even an empty one.
    EXPECT_EQ(ip.page_params.count("is_graph"), 0u);
    EXPECT_EQ(ip.rows("custom_tabs"), (std::vector<std::string>{"unknown|local|world"}));
    EXPECT_EQ(ip.rows("accounts_traffic_group_by_ip_info"),
              (std::vector<std::string>{"10.0.0.1|0.00|2.00|0.00", "200.1.2.3|0.00|0.00|2.00"}));

    // The query "x=1" has no period, so no call is made. The cases fit a leading integer being
    // read as atoi would (" 7x" from %20 gives 7; "abc" gives 0), with any nonzero value shown as
    // 1.
    const std::pair<const char*, const char*> graphs[] = {{"", "0"},
                                                          {"&display_graph=0", "0"},
                                                          {"&display_graph=abc", "0"},
                                                          {"&display_graph=%207x", "1"},
                                                          {"&display_graph=-1", "1"}};
    for (const auto& g : graphs) {
        ReportRun run(core, "user_reports_traffic_group_day", std::string("x=1") + g.first);
        EXPECT_EQ(run.page_params["is_graph"], g.second) << g.first;
    }
}

TEST(ReportCommandsTest, DialupRowsWithTheirTotals) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    ReportRun run(core, "user_reports_dialup", kPeriod);
    // 3000000000 is past INT32_MAX and is shown whole. The amount has six decimals, and & and <>
    // in text come back literally from the document.
    EXPECT_EQ(run.rows("dialup_report"),
              (std::vector<std::string>{
                  "1|2|22:13:20 14/11/2023|22:23:20 14/11/2023|T1|3000000000|5|-1|1.500000",
                  "3|-4|22:13:20 14/11/2023|22:13:20 14/11/2023|ppp0 & <modem>|0|0|0|0.000000"}));
    EXPECT_EQ(run.err, "");
}

// The fixture gives bob empty answers. The sums still show as 0.00, and the per-day report still
// writes its custom_tabs row, with no cells.
TEST(ReportCommandsTest, EmptyAnswersGiveEmptyReports) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    ReportRun services(core, "user_reports_services", kPeriod, "bob");
    EXPECT_EQ(services.data("sum_with_tax"), "0.00");
    EXPECT_EQ(services.data("sum_without_tax"), "0.00");
    ReportRun day(core, "user_reports_traffic_group_day", kPeriod, "bob");
    EXPECT_EQ(day.count("/WYN/db/row[row_name='accounts_traffic_group_info']"), 0);
    EXPECT_EQ(day.count("/WYN/db/row[row_name='custom_tabs']"), 1);
    EXPECT_EQ(day.count("/WYN/db/row[row_name='custom_tabs']/row_params/*"), 0);
    ReportRun traffic(core, "user_reports_traffic", kPeriod, "bob");
    EXPECT_EQ(traffic.data("sum_with_tax"), "0.00");
    // n = 0: no rows.
    ReportRun detail(core, "user_reports_traffic_detail", kPeriod, "bob");
    ReportRun dialup(core, "user_reports_dialup", kPeriod, "bob");
    EXPECT_EQ(detail.count("/WYN/db/row"), 0);
    EXPECT_EQ(dialup.count("/WYN/db/row"), 0);
    for (ReportRun* run : {&services, &day, &traffic, &detail, &dialup}) {
        EXPECT_EQ(run->text("/WYN/db/@error"), "");
        EXPECT_EQ(run->err, "");
    }
    // All five runs share one core, and events accumulate: services, day, traffic, detail and
    // dialup each made one call.
    EXPECT_EQ(dialup.calls.size(), 5u);  // the core's calls so far: one per report
}

// Each case gets a fresh core with one broken answer. In every case the command still returns 0,
// marks ERROR and writes no rows and no totals. It keeps cur_period_start and a single dates
// block. Only the traffic, detail and dialup commands write a line to stderr.
TEST(ReportCommandsTest, FailuresKeepThePeriodAndShowNoRows) {
    struct Case {
        const char* command;
        std::string extra;  // a fault or an answer of the function
        const char* err;
    } cases[] = {
        {"user_reports_services",
         R"("faults": {"calls": {"rpc_services_report": {"fault": "break_after", "k": 12}}})", ""},
        {"user_reports_services",
         R"("functions": {"rpc_services_report": {"answer": [{"int": -1}]}})", ""},
        // The answer ends inside the third charge, the first of the second group.
        {"user_reports_services",
         R"("functions": {"rpc_services_report": {"answer": [{"int": 2}, {"int": 2}, )" +
             charge(0, "1.25", "1.5", "a") + ", " + charge(1, "2.5", "3", "b") +
             R"(, {"int": 2}, {"int": 1}, {"time": 1700000000}, {"double": 1}]}})",
         ""},
        {"user_reports_services",
         R"("functions": {"rpc_services_report": {"answer": [{"int": 1}, {"int": -2}]}})", ""},
        {"user_reports_telephony",
         R"("faults": {"calls": {"rpc_telephony_report": {"fault": "wrong_size", "k": 4}}})", ""},
        {"user_reports_telephony",
         R"("functions": {"rpc_telephony_report": {"answer": [{"int": -1}]}})", ""},
        {"user_reports_traffic",
         R"("faults": {"calls": {"rpc_traffic_report": {"fault": "count_larger"}}})",
         "Exception in selfcare_traffic_report!\n"},
        {"user_reports_traffic",
         R"("functions": {"rpc_traffic_report": {"answer": [{"int": 0}, {"double": 1}, {"int": -1}]}})",
         "Exception in selfcare_traffic_report!\n"},
        {"user_reports_traffic_detail",
         R"("faults": {"calls": {"rpc_traffic_detail": {"fault": "break_after", "k": 20}}})",
         "Exception in selfcare_traffic_report_detail!\n"},
        {"user_reports_traffic_detail",
         R"("functions": {"rpc_traffic_detail": {"answer": [{"int": -3}]}})",
         "Exception in selfcare_traffic_report_detail!\n"},
        {"user_reports_traffic_group_day",
         R"("faults": {"calls": {"rpc_traffic_grouped": {"fault": "close_after_ack"}}})", ""},
        {"user_reports_traffic_group_day",
         R"("functions": {"rpc_traffic_grouped": {"answer": [{"int": 0}, {"int": 0}, {"double": 1}, {"int": 1}, {"time": 0}, {"int": -1}]}})",
         ""},
        {"user_reports_traffic_group_ip",
         R"("functions": {"rpc_traffic_by_ip": {"answer": [{"int": 0}, {"int": 0}, {"double": 1}, {"int": -1}]}})",
         ""},
        {"user_reports_dialup",
         R"("faults": {"calls": {"rpc_dialup_report": {"fault": "count_larger"}}})",
         "Exception received while dhs report\n"},
        {"user_reports_dialup", R"("functions": {"rpc_dialup_report": {"answer": [{"int": -1}]}})",
         "Exception received while dhs report\n"},
    };
    for (const Case& c : cases) {
        SimCore core(fixture(c.extra));
        ASSERT_EQ(core.start(), 0) << core.error();
        ReportRun run(core, c.command, kPeriod);
        const std::string name = std::string(c.command) + " " + c.extra;
        EXPECT_EQ(run.result, 0) << name;
        EXPECT_EQ(run.text("/WYN/db/@error"), "ERROR") << name;
        EXPECT_EQ(run.count("/WYN/db/row"), 0) << name;
        EXPECT_EQ(run.count("/WYN/db/data[var='sum_with_tax']"), 0) << name;
        EXPECT_EQ(run.data("cur_period_start"), "00:00:00 1/11/2023") << name;
        EXPECT_EQ(run.count("/WYN/db/dates"), 1) << name;
        // The services report writes its running total before the failure shows.
        std::string err = run.err;
        // Removes the leading "discount_with_tax:" lines (18 characters of prefix), each up to its
        // newline, so only the failure line, if any, is compared.
        while (err.compare(0, 18, "discount_with_tax:") == 0) {
            err.erase(0, err.find('\n') + 1);
        }
        EXPECT_EQ(err, c.err) << name;
    }
}

// An answer that brought every item and did not end cleanly fails the report as one that broke
// off: the error, no rows and no totals; the period stays.
TEST(ReportCommandsTest, AnAnswerThatDoesNotEndCleanlyShowsNoRows) {
    // Pairs each command with the core function its call names in the scenario.
    const std::pair<const char*, const char*> functions[] = {
        {"user_reports_services", "rpc_services_report"},
        {"user_reports_telephony", "rpc_telephony_report"},
        {"user_reports_traffic", "rpc_traffic_report"},
        {"user_reports_traffic_detail", "rpc_traffic_detail"},
        {"user_reports_traffic_group_day", "rpc_traffic_grouped"},
        {"user_reports_traffic_group_ip", "rpc_traffic_by_ip"},
        {"user_reports_dialup", "rpc_dialup_report"},
    };
    for (const auto& f : functions) {
        for (const UncleanEnd& end : kUncleanEnds) {
            // unclean_call builds the faults entry for one function and one kind of unclean end;
            // end.what names the kind in failure messages.
            SimCore core(fixture(R"("faults": {"calls": )" + unclean_call(f.second, end) + "}"));
            ASSERT_EQ(core.start(), 0) << core.error();
            ReportRun run(core, f.first, kPeriod);
            const std::string name = std::string(f.first) + ", " + end.what;
            EXPECT_EQ(run.result, 0) << name;
            EXPECT_EQ(run.text("/WYN/db/@error"), "ERROR") << name;
            EXPECT_EQ(run.count("/WYN/db/row"), 0) << name;
            EXPECT_EQ(run.count("/WYN/db/data[var='sum_with_tax']"), 0) << name;
            EXPECT_EQ(run.data("cur_period_start"), "00:00:00 1/11/2023") << name;
        }
    }
}

// The items of one traffic record of rpc_traffic_detail, at time t.
std::string detail_record(int t) {
    // Fifteen items: the time t, then fixed values for every other field of the record.
    return R"({"int": )" + std::to_string(t) +
           R"(}, {"int": 1}, {"string": "svc"}, {"int": 5001}, {"int": 2}, {"string": "world"},
           {"int": 1}, {"int": 2}, {"int": 3}, {"int": 4}, {"int": 5}, {"int": 6}, {"int": 0},
           {"int": 6}, {"int": 0})";
}

// The detailed report asks for at most the row limit: an answer that announces more is
// malformed, whatever records follow, and none of them is kept.
TEST(ReportCommandsTest, TrafficDetailReadsNoMoreRecordsThanItAskedFor) {
    struct Case {
        int limit;
        int records;  // announced and sent
        size_t rows;
        const char* error;
    } cases[] = {{2, 2, 2, ""}, {2, 3, 0, "ERROR"}, {1, 50, 0, "ERROR"}, {3, 2, 2, ""}};
    for (const Case& c : cases) {
        std::string answer = R"({"int": )" + std::to_string(c.records) + "}";
        for (int i = 0; i < c.records; ++i) {
            answer += ", " + detail_record(1700000000 + 60 * i);
        }
        SimCore core(
            fixture(R"("functions": {"rpc_traffic_detail": {"answer": [)" + answer + "]}}"));
        ASSERT_EQ(core.start(), 0) << core.error();
        traffic_detail_report_size() = c.limit;
        ReportRun run(core, "user_reports_traffic_detail", kPeriod);
        const std::string name =
            std::to_string(c.records) + " records for a limit of " + std::to_string(c.limit);
        EXPECT_EQ(run.rows("accounts_traffic_info_detail").size(), c.rows) << name;
        EXPECT_EQ(run.text("/WYN/db/@error"), c.error) << name;
        // *c.error is nonzero exactly for the ERROR cases. The stderr line must appear then and
        // only then.
        EXPECT_EQ(run.err, *c.error ? "Exception in selfcare_traffic_report_detail!\n" : "")
            << name;
        // start__ is set from the period even when the answer is refused.
        EXPECT_EQ(run.page_params["start__"], std::to_string(kStart)) << name;
    }
    traffic_detail_report_size() = 100;
}

TEST(ReportCommandsTest, DownloadWritesItsOwnHeadersAndAnExactLength) {
    // The cases share one core and run in order. The whole report in the second case shows that
    // the broken answer hits only the first call.
    SimCore core(fixture(
        R"("faults": {"calls": {"rpc_traffic_detail": {"fault": "break_after", "k": 16, "times": 1}}})"));
    ASSERT_EQ(core.start(), 0) << core.error();
    // The headers the download writes itself in place of the page's. Content-Length is followed by
    // the body size, then a blank line.
    const std::string head =
        "Content-Type: application/x-download\nContent-Disposition: "
        "attachment;filename=report.xml\n"
        "Cache-Control: no-store\n"
        "Content-Length: ";
    const std::string open = "<?xml version='1.0' encoding='UTF-8'?>\n<wyn5_report>\n";
    struct Case {
        const char* name;
        const char* login;
        const char* query;
        bool closed;
        size_t items;
        const char* err;
    } cases[] = {
        {"cut after the first record", "alice", "start=5", false, 0,
         "Exception in user_Download!\n"},
        {"the whole report", "alice", "start=100&end=200", true, 5, ""},
        {"no records", "bob", "", true, 0, ""},
    };
    for (const Case& c : cases) {
        ReportRun run(core, "download", c.query, c.login, nullptr);
        EXPECT_EQ(run.result, 0) << c.name;
        if (!c.closed) {
            // No file of what came before the failure: a page says the report was not made.
            EXPECT_EQ(run.out.compare(0, 40, "Content-Type: text/html; charset=UTF-8\n\n"), 0)
                << run.out.substr(0, 300);
            EXPECT_EQ(run.out.find("<wyn5_report>"), std::string::npos);
            // Then libxml2's line on the page template, which is not in the test's directory.
            EXPECT_EQ(run.err.compare(0, strlen(c.err), c.err), 0) << run.err;
            continue;
        }
        ASSERT_EQ(run.out.compare(0, head.size(), head), 0) << c.name << run.out.substr(0, 300);
        const size_t blank = run.out.find("\n\n");
        const std::string body = run.out.substr(blank + 2);
        // The digits between the head and the blank line must equal the exact byte count of
        // everything after the blank line.
        EXPECT_EQ(run.out.substr(head.size(), blank - head.size()), std::to_string(body.size()));
        EXPECT_EQ(body.compare(0, open.size(), open), 0) << c.name;
        size_t items = 0;
        // Counts the records by the opening of each item element, which has two spaces before
        // time.
        for (size_t at = body.find("<item  time='"); at != std::string::npos;
             at = body.find("<item  time='", at + 1)) {
            ++items;
        }
        EXPECT_EQ(items, c.items) << c.name;
        const std::string close = "</wyn5_report>\n";
        EXPECT_EQ(body.size() >= close.size() &&
                      body.compare(body.size() - close.size(), close.size(), close) == 0,
                  c.closed)
            << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }
    // "start" alone is the end too; no period gives 0 to 0; the row limit is always 0.
    std::vector<std::string> asked;
    for (const std::string& line : core.events("call")) {
        // Keeps each call's items array, from "items": to its closing bracket. The core saw
        // exactly one call per case, in case order.
        const size_t at = line.find("\"items\":");
        asked.push_back(line.substr(at, line.find(']', at) - at + 1));
    }
    EXPECT_EQ(
        asked,
        (std::vector<std::string>{
            R"("items":[{"type":"int","value":0},{"type":"time","value":5},{"type":"time","value":5}])",
            R"("items":[{"type":"int","value":0},{"type":"time","value":100},{"type":"time","value":200}])",
            R"("items":[{"type":"int","value":0},{"type":"time","value":0},{"type":"time","value":0}])"}));
}

// Each fault gets a fresh core, so one call means the single download call.
TEST(ReportCommandsTest, DownloadWhoseAnswerFailsSendsNoFile) {
    const char* const faults[] = {
        R"("faults": {"calls": {"rpc_traffic_detail": {"fault": "break_after", "k": 31}}})",
        R"("faults": {"calls": {"rpc_traffic_detail": {"fault": "count_larger"}}})",
        R"("faults": {"calls": {"rpc_traffic_detail": {"fault": "wrong_size", "k": 0}}})",
        R"("faults": {"calls": {"rpc_traffic_detail": {"fault": "reject"}}})",
        R"("faults": {"calls": {"rpc_traffic_detail": {"fault": "close_after_ack"}}})",
        R"("functions": {"rpc_traffic_detail": {"answer": [{"int": -1}]}})",
        // Every record, then no clean end.
        R"("faults": {"calls": {"rpc_traffic_detail": {"fault": "break_after", "k": 100000}}})",
        R"("faults": {"calls": {"rpc_traffic_detail": )"
        R"({"fault": "non_data", "k": 100000, "code": 195}}})",
        R"("faults": {"calls": {"rpc_traffic_detail": )"
        R"({"fault": "non_data", "k": 100000, "code": 0}}})",
    };
    for (const char* fault : faults) {
        SimCore core(fixture(fault));
        ASSERT_EQ(core.start(), 0) << core.error();
        ReportRun run(core, "download", "start=1&end=2", "alice", nullptr);
        EXPECT_EQ(run.result, 0) << fault;
        EXPECT_EQ(run.out.compare(0, 40, "Content-Type: text/html; charset=UTF-8\n\n"), 0)
            << fault << "\n"
            << run.out.substr(0, 300);
        for (const char* file_mark :
             {"Content-Disposition", "x-download", "Content-Length", "<wyn5_report>", "<item"}) {
            EXPECT_EQ(run.out.find(file_mark), std::string::npos) << fault << ": " << file_mark;
        }
        const std::string line = "Exception in user_Download!\n";
        EXPECT_EQ(run.err.compare(0, line.size(), line), 0) << fault << run.err;
        EXPECT_EQ(run.calls.size(), 1u) << fault;
    }
}

// The items of a call line of the ledger: {"type":...,"value":...},...
std::string call_items(const std::string& line) {
    // 9 is the length of "items":[. The result is the array's contents without the brackets.
    const size_t at = line.find("\"items\":[") + 9;
    return line.substr(at, line.find(']', at) - at);
}

std::string time_items(long long start, long long end) {
    return R"({"type":"time","value":)" + std::to_string(start) + R"(},{"type":"time","value":)" +
           std::to_string(end) + "}";
}

// The cases show that the core holds times from 0 to INT32_MAX. Any start or end outside that
// range is refused before a call, judged on the full value and not on its low 32 bits. Text that
// is not a number reads as 0, and a missing end takes the start.
TEST(ReportCommandsTest, DownloadSendsOnlyTimesTheCoreHolds) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    struct Case {
        const char* query;
        bool sent;
        long long start;
        long long end;
    } cases[] = {
        {"start=4294967396&end=200", false, 0, 0},   // cut to 32 bits: 100
        {"start=100&end=99999999999", false, 0, 0},  // 1215752191
        {"start=-5&end=200", false, 0, 0},
        {"start=100&end=2147483648", false, 0, 0},
        {"start=4294967396", false, 0, 0},  // the end is the start
        {"start=abc&end=xyz", true, 0, 0},
        {"start=2147483647", true, 2147483647, 2147483647},
        {"start=-0&end=2147483647", true, 0, 2147483647},
    };
    // The running total of calls on this shared core. A refused query must leave it unchanged, and
    // a sent one must raise it by one.
    size_t calls = 0;
    for (const Case& c : cases) {
        // bob has no records: a whole report is the empty one.
        ReportRun run(core, "download", c.query, "bob", nullptr);
        EXPECT_EQ(run.result, 0) << c.query;
        EXPECT_EQ(run.err.find("Exception in user_Download!"), std::string::npos) << c.query;
        if (!c.sent) {
            EXPECT_EQ(run.calls.size(), calls) << c.query << ": " << run.calls.back();
            EXPECT_EQ(run.out.compare(0, 40, "Content-Type: text/html; charset=UTF-8\n\n"), 0)
                << c.query << run.out.substr(0, 300);
            EXPECT_EQ(run.out.find("x-download"), std::string::npos) << c.query;
            // The page of a refused period: libxml2 names its template, which is not in the
            // test's directory.
            EXPECT_NE(run.err.find("user_download_refused.xml"), std::string::npos)
                << c.query << run.err;
            continue;
        }
        ASSERT_EQ(run.calls.size(), calls + 1) << c.query;
        calls = run.calls.size();
        EXPECT_EQ(call_items(run.calls.back()),
                  R"({"type":"int","value":0},)" + time_items(c.start, c.end))
            << c.query;
        EXPECT_EQ(run.out.compare(0, 36, "Content-Type: application/x-download"), 0) << c.query;
    }
}

TEST(ReportCommandsTest, GraphSendsOnlyTimesTheCoreHolds) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    struct Case {
        const char* query;
        bool sent;
        long long start;  // -1: the last 30 days up to now
        long long end;
    } cases[] = {
        {"start=4294967396&end=200", false, 0, 0},
        {"start=100&end=99999999999", false, 0, 0},
        {"start=-5&end=200", false, 0, 0},
        {"end=-5", false, 0, 0},
        {"end=4294967296", false, 0, 0},  // cut to 32 bits: 0, the last 30 days
        {"start=100&end=200", true, 100, 200},
        {"start=abc&end=2147483647", true, 0, 2147483647},
        // Without an end the start is not sent, whatever it says.
        {"start=99999999999", true, -1, -1},
        {"start=-5&end=abc", true, -1, -1},
    };
    for (const Case& c : cases) {
        // Ledger entries from this index on belong to this case; each case opens its own session.
        const size_t before = core.ledger().size();
        DexoClient client("127.0.0.1", static_cast<uint16_t>(core.port()));
        ASSERT_EQ(client.login("alice", "alice-pw", "10.0.0.1"), 0);
        CgiParams params(c.query);
        int result = -99;
        std::string out;
        {
            CaptureOutput capture;
            // Called directly with a logged-in client. It returns 1 with nothing written when the
            // period is refused, and 0 with the image otherwise.
            result = send_traffic_graph(params, client);
            out = capture.out();
        }
        std::vector<std::string> calls;
        for (const std::string& line : core.lines_once_closed(before)) {
            if (SimCore::has(line, "ev", "\"call\"")) {
                calls.push_back(line);
            }
        }
        if (!c.sent) {
            EXPECT_EQ(result, 1) << c.query;
            EXPECT_EQ(out, "") << c.query;
            EXPECT_EQ(calls.size(), 0u) << c.query << ": " << calls[0];
            continue;
        }
        EXPECT_EQ(result, 0) << c.query;
        // \x89PNG is the start of the PNG file signature.
        EXPECT_EQ(out.compare(0, 4, "\x89PNG"), 0) << c.query;
        ASSERT_EQ(calls.size(), 1u) << c.query;
        EXPECT_TRUE(SimCore::has(calls[0], "function", -0x4016)) << calls[0];
        const std::string items = call_items(calls[0]);
        if (c.start >= 0) {
            EXPECT_EQ(items, time_items(c.start, c.end)) << c.query;
            continue;
        }
        // Reads the first two "value" numbers of the items, the start and end times sent. Only
        // their gap is checked: 2592000 = 30 × 86400.
        const size_t s = items.find("\"value\":") + 8;
        const size_t e = items.find("\"value\":", s) + 8;
        EXPECT_EQ(atoll(items.c_str() + e) - atoll(items.c_str() + s), 2592000) << items;
    }
}

// The whole image, then an answer that does not end cleanly: no image is sent.
TEST(ReportCommandsTest, GraphWhoseAnswerDidNotEndCleanlySendsNoImage) {
    // The core's answer event shows the image went out whole, so the refusal comes from the
    // unclean end alone.
    for (const UncleanEnd& end : kUncleanEnds) {
        SimCore core(
            fixture(R"("faults": {"calls": )" + unclean_call("rpc_traffic_graph", end) + "}"));
        ASSERT_EQ(core.start(), 0) << core.error();
        DexoClient client("127.0.0.1", static_cast<uint16_t>(core.port()));
        ASSERT_EQ(client.login("alice", "alice-pw", "10.0.0.1"), 0);
        CgiParams params("start=100&end=200");
        int result = -99;
        std::string out;
        {
            CaptureOutput capture;
            result = send_traffic_graph(params, client);
            out = capture.out();
        }
        EXPECT_EQ(result, 1) << end.what;
        EXPECT_EQ(out, "") << end.what;
        // The core sent the image whole.
        EXPECT_TRUE(SimCore::has(core.wait_for_event("answer"), "function", -0x4016)) << end.what;
    }
}

TEST(ReportCommandsTest, DownloadLineOfOneRecord) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    ReportRun run(core, "download", "start=1&end=2", "alice", nullptr);
    // The attributes are separated by two spaces. &, < and ' are escaped and > is not. The time
    // keeps ctime's newline inside the attribute.
    const std::string line = "<item  time='" + ctime_of(1700000000) +
                             "'  service_name='Internet &amp; Co &lt;x> &apos;y&apos; (1)'  "
                             "account_id='5001'  tclass='world (2)'  s_addr='192.168.0.1'  "
                             "d_addr='10.0.0.1'  packets='10'  bytes='1500'  s_port='40000'  "
                             "d_port='80'  proto='tcp' />\n";
    EXPECT_NE(run.out.find("<wyn5_report>\n" + line), std::string::npos) << run.out.substr(0, 600);
    // A cut of 3,999 bytes never splits an escaped "&".
    std::string amps;
    // The 3,999-byte cut comes before escaping, so each kept & becomes a whole &amp;.
    for (int i = 0; i < 3999; ++i) {
        amps += "&amp;";
    }
    EXPECT_NE(run.out.find("service_name='" + amps + "' "), std::string::npos);
}

TEST(ReportAttributeTest, EscapesAndReplacesWhatXmlCannotHold) {
    const std::pair<std::string, std::string> cases[] = {
        {"AT&T <x> 'y' \"z\" >", "AT&amp;T &lt;x> &apos;y&apos; \"z\" >"},
        {std::string("a\x01\x1f\x7f\tb\n\r", 8), "a???\tb\n\r"},
        {"Ünïcödé €𝄞", "Ünïcödé €𝄞"},
        {"\xff\xfe", "??"},
        {"\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd", "??\xef\xbf\xbd"},  // U+FFFD stays
        {"\xed\xa0\x80", "???"},                                     // a surrogate
        {"\xc0\xaf\xe0\x80\xaf", "?????"},                           // overlong forms
        {"\xf4\x90\x80\x80", "????"},                                // above U+10FFFF
        {"ab\xe2\x82", "ab??"},                                      // cut inside a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(report_attribute(c.first), c.second) << c.first;
    }
}

}  // namespace
}  // namespace WYN
