// selfcare's report pages and the download run as the web server runs them, one process per
// request, against the simulated core with sim/core/scenarios/reports.json: the exact response
// head, what the page or the file holds, the download checked with xmllint, and what the core's
// ledger shows (the calls and how the session was left).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cgi_process.h"
#include "tests/support/sim_core.h"

namespace WYN {
namespace {

// Session key sent as skey in most requests; the last test uses a different key for a user with no
// records.
const char kAlice[] = "0a0b0c0d0e0f101112131415161718ff";
// Start of every HTML page response: both header lines, the blank line ending the head, then the
// doctype. Tests compare only this prefix of the output.
const char kHtml[] =
    "Content-Type: text/html; charset=UTF-8\nCache-Control: no-store\n\n<!DOCTYPE html";
// The first test expects this period as start=1698796800 and end=1701388800, which are 30 days
// apart in UTC. Each year field, "s_year=2023" and "e_year=2023", is exactly 11 characters, and
// the period-range test relies on that to swap them.
const char kPeriod[] =
    "s_hour=0&s_min=0&s_mday=1&s_mon=10&s_year=2023&e_hour=0&e_min=0&e_mday=1&e_mon=11&e_year="
    "2023";

// Returns the scenario JSON text. When extra is given, it inserts ", extra" just before the last
// '}' in the file, so extra becomes one more member of the top-level object. This assumes the
// file's final brace closes that object.
std::string fixture(const std::string& extra = "") {
    std::ifstream in(SimCore::scenario_file("reports.json"));
    std::stringstream text;
    text << in.rdbuf();
    std::string sc = text.str();
    if (!extra.empty()) {
        sc.insert(sc.rfind('}'), ", " + extra);
    }
    return sc;
}

// Runs the selfcare binary once per get() against the simulated core and keeps a private temp
// directory for its config and for xmllint input. configure() must run before get(), because the
// request reads its config from that directory. trail() describes only the most recent get().
class Selfcare {
  public:
    explicit Selfcare(SimCore& core) : core_(core) {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather
        // than a literal.
        char tmpl[] = "/tmp/wyn-reports-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~Selfcare() {
        // The path is quoted for the shell. A failed removal is only reported, not raised, because
        // this runs in a destructor.
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
            perror("rm");
        }
    }
    const std::string& dir() const { return dir_; }

    // Each call truncates and rewrites web5.cfg, so settings from an earlier call do not carry
    // over. The temporary stream is closed at the end of the statement, so the file is complete
    // before the next get().
    void configure(const std::string& extra) {
        std::ofstream(dir_ + "/web5.cfg")
            << "core_port = " << core_.port()
            << "\nweb_login = webservice\nweb_password = web-secret\nweb_lang = 'en'\n"
            << extra;
    }

    // One GET request; lines() then holds the ledger lines it added.
    CgiResult get(const std::string& query) {
        // The ledger's length before the request, so lines_ holds only what this request added.
        const size_t before = core_.ledger().size();
        // TZ=UTC fixes how the period fields become the seconds the tests expect. WYN5_WEB_CONFIG
        // points the process at the file that configure() wrote.
        std::map<std::string, std::string> env = {{"REQUEST_METHOD", "GET"},
                                                  {"REMOTE_ADDR", "10.1.2.3"},
                                                  {"QUERY_STRING", query},
                                                  {"WYN5_WEB_CONFIG", dir_ + "/web5.cfg"},
                                                  {"HTTP_HOST", "127.0.0.1:8080"},
                                                  {"REQUEST_URI", "/selfcare"},
                                                  {"TZ", "UTC"}};
        CgiResult r = run_cgi(WYN_SELFCARE_BIN, env, "", WYN_WEB_DIR);
        // Every connection of the request has ended once the core logged its disconnect.
        lines_ = core_.lines_once_closed(before);
        return r;
    }

    // "call:<function>" and "close:<kind>" in ledger order.
    std::vector<std::string> trail() const {
        std::vector<std::string> out;
        for (const std::string& line : lines_) {
            if (SimCore::has(line, "ev", "\"call\"")) {
                // 11 is the length of "function": and the value is taken raw up to the next comma.
                // For example, the number -16401 gives "call:-16401".
                const size_t at = line.find("\"function\":") + 11;
                out.push_back("call:" + line.substr(at, line.find(',', at) - at));
            } else if (SimCore::has(line, "ev", "\"close\"")) {
                // 8 is the length of "kind":" and the value runs to its closing quote. For
                // example, a kept session gives "close:keep".
                const size_t at = line.find("\"kind\":\"") + 8;
                out.push_back("close:" + line.substr(at, line.find('"', at) - at));
            }
        }
        return out;
    }

    // xmllint's verdict on text: 0 when well-formed; its messages in messages.
    int xmllint(const std::string& text, std::string& messages) {
        const std::string file = dir_ + "/report.xml";
        std::ofstream(file, std::ios::binary) << text;
        const std::string cmd = "xmllint --noout '" + file + "' 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        messages.clear();
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
            messages.append(buf, n);
        }
        return pclose(p);
    }

  private:
    SimCore& core_;
    std::string dir_;
    std::vector<std::string> lines_;
};

// Each report page must start with the HTML head and have no error element. Its trail must be
// exactly its one core call followed by a kept session.
TEST(SelfcareReportsTest, EachReportPageAsAProcess) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    Selfcare selfcare(core);
    // The detail report is enabled here; the switched-off test shows that an empty setting and
    // "on" do not enable it.
    selfcare.configure("traffic_detail_report = yes\n");
    struct Case {
        const char* cmd;
        const char* function;
        std::vector<std::string> contains;
    } cases[] = {
        {"user_reports_services",
         "-16401",
         {"<td>AT&amp;T &lt;b&gt;'x'&lt;/b&gt;</td>", "Total with tax: </span>4.62"}},
        {"user_reports_telephony", "-16537", {"<td>Total:</td><td></td><td>26:3:6</td>"}},
        {"user_reports_traffic", "-16393", {"<td>name</td><td>0.50</td>", "</span>4.00</p>"}},
        {"user_reports_traffic_detail",
         "-16433",
         {"<td>192.168.0.1</td><td>10.0.0.1</td>", "<td>tcp</td>",
          "href=\"selfcare?cmd=download&amp;start=1698796800&amp;end=1701388800&amp;skey=" +
              std::string(kAlice) + "\""}},
        {"user_reports_traffic_group_day",
         "-16400",
         {"<tr><th>Day</th><th>unknown, MB</th><th>local, MB</th><th>world, MB</th><th>peering, "
          "MB</th><th>Amount</th></tr>",
          "id=\"field-display_graph\" value=\"1\" checked"}},
        {"user_reports_traffic_group_ip",
         "-16408",
         {"<tr><th>Address</th><th>unknown</th><th>local</th><th>world</th></tr>",
          "<td>200.1.2.3</td>"}},
        {"user_reports_dialup", "-16407", {"<td>3000000000</td>", "<td>1.500000</td>"}},
    };
    for (const Case& c : cases) {
        CgiResult r = selfcare.get(std::string("cmd=") + c.cmd + "&" + kPeriod +
                                   "&display_graph=1&skey=" + kAlice);
        EXPECT_EQ(r.status, 0) << c.cmd << r.err;
        EXPECT_EQ(r.out.compare(0, strlen(kHtml), kHtml), 0) << c.cmd << r.out.substr(0, 200);
        for (const std::string& text : c.contains) {
            EXPECT_NE(r.out.find(text), std::string::npos) << c.cmd << ": " << text;
        }
        EXPECT_EQ(r.out.find("id=\"error\""), std::string::npos) << c.cmd;
        EXPECT_EQ(selfcare.trail(),
                  (std::vector<std::string>{std::string("call:") + c.function, "close:keep"}))
            << c.cmd;
    }
    // The day report shows the graph of the period only when asked.
    CgiResult graph = selfcare.get(std::string("cmd=user_reports_traffic_group_day&") + kPeriod +
                                   "&display_graph=1&skey=" + kAlice);
    // The graph's start and end match the period sent, the same numbers as the download link
    // above.
    EXPECT_NE(graph.out.find("src=\"selfcare?cmd=graph&amp;start=1698796800&amp;end=1701388800"),
              std::string::npos);
    CgiResult none = selfcare.get(std::string("cmd=user_reports_traffic_group_day&") + kPeriod +
                                  "&skey=" + kAlice);
    EXPECT_EQ(none.out.find("cmd=graph&amp;start="), std::string::npos);
    // Without a period the detail page has no download link.
    CgiResult detail = selfcare.get(std::string("cmd=user_reports_traffic_detail&skey=") + kAlice);
    EXPECT_EQ(detail.out.find("cmd=download"), std::string::npos);
    EXPECT_EQ(selfcare.trail(), (std::vector<std::string>{"close:keep"}));
}

// Each case replaces one year. 2147483648 is one past the largest 32-bit signed int and
// -2147483648 is the smallest. The others are years outside the range the core's times can hold,
// according to the test's name. Each must give an error page that still shows the period form,
// with no core call.
TEST(SelfcareReportsTest, PeriodTheCoresTimesCannotHoldIsAnErrorPageAndNoCall) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    Selfcare selfcare(core);
    selfcare.configure("");
    const std::string period = kPeriod;
    for (const char* year : {"s_year=2147483648", "s_year=-2147483648", "e_year=2147483648",
                             "e_year=-2147483648", "s_year=2040", "e_year=2040", "s_year=1969"}) {
        std::string query = period;
        // The first 7 characters of the case ("s_year=" or "e_year=") locate the field, and its 11
        // characters are swapped for the whole case. For example, "s_year=2023" becomes
        // "s_year=1969".
        query.replace(query.find(std::string(year, 7)), 11, year);
        CgiResult r = selfcare.get("cmd=user_reports_services&" + query + "&skey=" + kAlice);
        EXPECT_EQ(r.status, 0) << year << r.err;
        EXPECT_EQ(r.out.compare(0, strlen(kHtml), kHtml), 0) << year << r.out.substr(0, 200);
        EXPECT_NE(r.out.find("id=\"error\""), std::string::npos) << year;
        EXPECT_NE(r.out.find("id=\"form-period\""), std::string::npos) << year;
        EXPECT_EQ(selfcare.trail(), (std::vector<std::string>{"close:keep"})) << year;
    }
}

TEST(SelfcareReportsTest, DetailReportSwitchedOffIsNoCommand) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    Selfcare selfcare(core);
    // An empty config and "on" both leave the report off. The reply is then a bare header with an
    // empty body and no Cache-Control line, and the core is never called.
    for (const char* setting : {"", "traffic_detail_report = on\n"}) {
        selfcare.configure(setting);
        CgiResult r = selfcare.get(std::string("cmd=user_reports_traffic_detail&") + kPeriod +
                                   "&skey=" + kAlice);
        EXPECT_EQ(r.out, "Content-Type: text/html; charset=UTF-8\n\n") << setting;
        EXPECT_EQ(selfcare.trail(), (std::vector<std::string>{"close:keep"})) << setting;
    }
}

// With no setting or with "yes", all 5 call rows and 4 total rows show. With "no", only 3 call
// rows and 2 totals remain. "Yes" and "1" give a page with no rows at all, yet with no error
// element either.
TEST(SelfcareReportsTest, ShowZeroCallsMeansOnlyYesOrNo) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    Selfcare selfcare(core);
    struct Case {
        const char* setting;
        size_t calls;   // call rows
        size_t totals;  // total rows
        const char* shows = nullptr;
    } cases[] = {
        {"", 5, 4},
        {"show_zero_calls = yes\n", 5, 4},
        // durations 3725, 90061, 1: keys b-key and a; the call of one second and its total
        {"show_zero_calls = no\n", 3, 2, "<td>0:0:1</td>"},
        {"show_zero_calls = Yes\n", 0, 0},
        {"show_zero_calls = 1\n", 0, 0},
    };
    for (const Case& c : cases) {
        selfcare.configure(c.setting);
        CgiResult r =
            selfcare.get(std::string("cmd=user_reports_telephony&") + kPeriod + "&skey=" + kAlice);
        size_t rows = 0;
        size_t totals = 0;
        // Counts every row opening; a total row begins with the 19 characters
        // "<tr><td>Total:</td>". Searching from at + 1 moves past the match just counted.
        for (size_t at = r.out.find("<tr><td>"); at != std::string::npos;
             at = r.out.find("<tr><td>", at + 1)) {
            ++rows;
            totals += r.out.compare(at, 19, "<tr><td>Total:</td>") == 0 ? 1 : 0;
        }
        EXPECT_EQ(rows - totals, c.calls) << c.setting;
        EXPECT_EQ(totals, c.totals) << c.setting;
        EXPECT_EQ(r.out.find("id=\"error\""), std::string::npos) << c.setting;
        if (c.shows != nullptr) {
            size_t shown = 0;
            for (size_t at = r.out.find(c.shows); at != std::string::npos;
                 at = r.out.find(c.shows, at + 1)) {
                ++shown;
            }
            // Two matches: the one-second call's row and its total row.
            EXPECT_EQ(shown, 2u) << c.setting << r.out;
        }
    }
}

TEST(SelfcareReportsTest, DownloadIsWellFormedWithItsExactLengthOrNoFileAtAll) {
    // The fault applies once (times 1) to the core's traffic-detail call. Both cases send the same
    // query, so the first run gets the cut reply and the second gets every record. The order of
    // the cases therefore matters.
    SimCore core(fixture(
        R"("faults": {"calls": {"rpc_traffic_detail": {"fault": "break_after", "k": 40, "times": 1}}})"));
    ASSERT_EQ(core.start(), 0) << core.error();
    Selfcare selfcare(core);
    selfcare.configure("");
    const std::string head =
        "Content-Type: application/x-download\nContent-Disposition: "
        "attachment;filename=report.xml\n"
        "Cache-Control: no-store\n"
        "Content-Length: ";
    struct Case {
        const char* name;
        const char* query;
        bool complete;
        const char* err;
    } cases[] = {
        {"cut inside the third record", "cmd=download&start=1700000000&end=1700003600", false,
         "Exception in user_Download!\n"},
        {"every record", "cmd=download&start=1700000000&end=1700003600", true, ""},
    };
    for (const Case& c : cases) {
        CgiResult r = selfcare.get(std::string(c.query) + "&skey=" + kAlice);
        EXPECT_EQ(r.status, 0) << c.name;
        // Both runs log the xmlParseFile line. Only the cut run must log the exception line
        // immediately before it; in the complete run c.err is empty.
        EXPECT_NE(
            r.err.find(std::string(c.err) + "CmdRegistrar::run_command: xmlParseFile returns 0\n"),
            std::string::npos)
            << c.name << r.err;
        if (!c.complete) {
            // No file: the browser shows a page saying the report was not made.
            EXPECT_EQ(r.out.compare(0, strlen(kHtml), kHtml), 0) << r.out.substr(0, 200);
            EXPECT_NE(r.out.find("<h1 id=\"title\">Report not made</h1>"), std::string::npos);
            // In the look of the other pages' errors.
            EXPECT_NE(r.out.find("<p class=\"error\">The traffic report could not be made: the "
                                 "billing system did not send it in full."),
                      std::string::npos);
            EXPECT_NE(r.out.find("selfcare?cmd=user_reports_traffic_detail&amp;skey=" +
                                 std::string(kAlice)),
                      std::string::npos);
            for (const char* file_mark : {"Content-Disposition", "x-download", "<wyn5_report>"}) {
                EXPECT_EQ(r.out.find(file_mark), std::string::npos) << file_mark;
            }
            // The cut run leaves the call in the ledger but no close entry.
            EXPECT_EQ(selfcare.trail(), std::vector<std::string>{"call:-16433"});
            continue;
        }
        ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << c.name << r.out.substr(0, 200);
        // The first blank line ends the head. The bytes after it are the file, and Content-Length
        // must equal their count.
        const size_t blank = r.out.find("\n\n");
        ASSERT_NE(blank, std::string::npos);
        const std::string body = r.out.substr(blank + 2);
        EXPECT_EQ(r.out.substr(head.size(), blank - head.size()), std::to_string(body.size()))
            << c.name;
        std::string messages;
        EXPECT_EQ(selfcare.xmllint(body, messages), 0) << c.name << "\n" << messages;
        EXPECT_EQ(selfcare.trail(), (std::vector<std::string>{"call:-16433", "close:keep"}));
        // Every hostile name made it through as text: the bytes of each case.
        const char* const expected[] = {
            "service_name='Internet &amp; Co &lt;x> &apos;y&apos; (1)'",
            "service_name='NUL (2)'",
            "service_name='a?b\n\r\tc?? (3)'  account_id='5001'  "
            "tclass='??A\xc3\xa9\xe2\x82\xac (3)'",
            "service_name='????????????? (5)'",
            "proto='200' />\n",
            "s_addr='255.255.255.255'  d_addr='128.0.0.1'",
        };
        for (const char* e : expected) {
            EXPECT_NE(body.find(e), std::string::npos) << e;
        }
        // 15 is the length of the closing root tag plus its newline.
        EXPECT_EQ(body.substr(body.size() - 15), "</wyn5_report>\n");
    }
}

TEST(SelfcareReportsTest, DownloadOfATimeTheCoreCannotHoldIsAPageAndNoCall) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    Selfcare selfcare(core);
    selfcare.configure("");
    // 4294967396 is 2^32 + 100, past any 32-bit count. The cases also include an end far in the
    // future, a negative start, and a request with no end at all.
    for (const char* query :
         {"cmd=download&start=4294967396&end=1700003600",
          "cmd=download&start=1700000000&end=99999999999", "cmd=download&start=-5&end=1700003600",
          "cmd=download&start=4294967396"}) {
        CgiResult r = selfcare.get(std::string(query) + "&skey=" + kAlice);
        EXPECT_EQ(r.status, 0) << query;
        EXPECT_EQ(r.out.compare(0, strlen(kHtml), kHtml), 0) << r.out.substr(0, 200);
        EXPECT_NE(r.out.find("<h1 id=\"title\">Report not made</h1>"), std::string::npos);
        EXPECT_NE(r.out.find("<p class=\"error\">The traffic report could not be made: its "
                             "period cannot be reported"),
                  std::string::npos)
            << query;
        // A period that cannot be reported must not be mistaken for a cut reply from the core.
        EXPECT_EQ(r.out.find("did not send it in full"), std::string::npos) << query;
        for (const char* file_mark : {"Content-Disposition", "x-download", "<wyn5_report>"}) {
            EXPECT_EQ(r.out.find(file_mark), std::string::npos) << query << ": " << file_mark;
        }
        // The period is rejected before any core call, so nothing is logged as a download
        // exception.
        EXPECT_EQ(r.err.find("Exception in user_Download!"), std::string::npos) << query;
        EXPECT_EQ(selfcare.trail(), std::vector<std::string>{"close:keep"}) << query;
    }
}

TEST(SelfcareReportsTest, DownloadOfNoRecordsByteForByte) {
    SimCore core(fixture());
    ASSERT_EQ(core.start(), 0) << core.error();
    Selfcare selfcare(core);
    selfcare.configure("");
    // bob has no records; his session key in the fixture.
    CgiResult r = selfcare.get("cmd=download&start=1&end=2&skey=1a0b0c0d0e0f101112131415161718ff");
    const std::string body =
        "<?xml version='1.0' encoding='UTF-8'?>\n<wyn5_report>\n</wyn5_report>\n";
    // Even an empty report is a complete download: the XML declaration and an empty root, with
    // Content-Length matching the body's byte count.
    EXPECT_EQ(r.out,
              "Content-Type: application/x-download\n"
              "Content-Disposition: attachment;filename=report.xml\n"
              "Cache-Control: no-store\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\n\n" + body);
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace WYN
