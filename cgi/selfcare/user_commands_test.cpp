// The account commands "user_info", "user_reports" and "fault" against the simulated core:
// what they write below /WYN/db, what the core saw, and how they fail.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <string>

#include "cgi/cgi_params.h"
#include "cgi/cmd.h"
#include "cgi/cmd_registrar.h"
#include "cgi/page.h"
#include "cgi/testing/capture_output.h"
#include "cgi/testing/unclean_ends.h"
#include "cgi/xml_holders.h"
#include "dexo/dexo_client.h"
#include "tests/support/sim_core.h"

namespace WYN {
namespace {

// The smallest template that has /WYN/db, the node the commands write below. Cases that pass
// another template check behaviour when that node is missing.
const char kTemplate[] = "<WYN><title>t</title><db/></WYN>";

// One subscriber "alice" with the given account record, accounts and rpc_user_info layout.
// extra: more top-level keys (", \"max_items_per_packet\": 4").
std::string scenario(const std::string& info, int layout, const std::string& accounts = "[]",
                     const std::string& faults = "{}", const std::string& extra = "") {
    // faults becomes the value of "calls" inside "faults". extra is appended after it, at the top
    // level. layout becomes user_info_layout, which the tests set to 22 or 25.
    return R"({"web_account": {"login": "webservice", "password": "web-secret"},
 "subscribers": [{"login": "alice", "password": "alice-pw", "login_type": 3, "int_status": 1,
   "info": )" +
           info + R"(, "accounts": )" + accounts + R"(}],
 "user_info_layout": )" +
           std::to_string(layout) + R"(, "faults": {"calls": )" + faults + "}" + extra + "}";
}

// full_name holds "&" and markup. The tests expect the same string back as the node's text, so the
// command must store it as text, not as parsed markup. is_blocked 2 reads differently per command:
// user_info names it, user_reports shows "2".
const char kInfo[] =
    R"({"id": 101, "basic_account": 5001, "balance": 12.5, "credit": 100.0, "is_blocked": 2,
    "create_date": 1700000000, "full_name": "AT&T <script>x</script>", "vat_rate": 0.2})";

// The expected create_date is the ctime form, including its trailing newline. ctime_r needs at
// least 26 bytes; 64 is enough.
std::string ctime_text(time_t t) {
    char buf[64];
    ctime_r(&t, buf);
    return buf;
}

// The filled document of one command run inside alice's session.
class CommandRun {
  public:
    CommandRun(SimCore& core, const char* name, const char* query = "",
               const char* text = kTemplate, bool connect = true)
        : client_("127.0.0.1", static_cast<uint16_t>(core.port())) {
        doc_.reset(xmlReadMemory(text, static_cast<int>(strlen(text)), "t.xml", nullptr, 0));
        if (connect) {
            login_result = client_.login("alice", "alice-pw", "10.0.0.1");
        }
        std::string tmpl;
        // find also returns the command's template file name in tmpl; these tests do not use it.
        Cmd* cmd = CmdRegistrar::instance()->find(name, tmpl);
        if (cmd == nullptr) {
            ADD_FAILURE() << name << " is not registered";
            return;
        }
        CgiParams params(query);
        Page page;
        // Everything the command writes to stdout or stderr while it runs lands in out and err.
        // Tests compare err with the exact failure lines expected.
        CaptureOutput capture;
        result = cmd->run(doc_.get(), params, client_, page);
        // Disconnecting here produces the "disconnect" event that the tests wait for before they
        // read the core's call log.
        client_.disconnect();
        out = capture.out();
        err = capture.err();
    }

    // The XPath string value is "" when nothing matches, so a missing node or attribute compares
    // equal to "".
    std::string text(const std::string& xpath) {
        XPathContextHolder ctx(xmlXPathNewContext(doc_.get()));
        XPathObjectHolder obj(xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx.get()));
        XmlCharHolder s(xmlXPathCastToString(obj.get()));
        return reinterpret_cast<const char*>(s.get());
    }
    // Reads only from the row named user_info, so the accounts_list rows never match.
    std::string param(const std::string& name) {
        return text("/WYN/db/row[row_name='user_info']/row_params[param_name='" + name +
                    "']/param_value");
    }
    // count() evaluates to a number; its string form, such as "14", is converted back with stoi.
    int count(const std::string& xpath) { return std::stoi(text("count(" + xpath + ")")); }

    // -1 means no login was tried.
    int login_result = -1;
    // -99 means the command never ran, because it was not found.
    int result = -99;
    std::string out;
    std::string err;

  private:
    XmlDocHolder doc_;
    DexoClient client_;
};

// Counts the core's call events whose function is the given code. The cases below count -0x4006 as
// the rpc_user_info calls and -0x4007 as the internet status switches.
int calls_of(SimCore& core, int function) {
    int n = 0;
    for (const std::string& line : core.events("call")) {
        n += SimCore::has(line, "function", function) ? 1 : 0;
    }
    return n;
}

// Both layouts, each also with the fifth item opening the answer's second packet.
const std::pair<int, const char*> kLayouts[] = {{22, ""},
                                                {22, R"(, "max_items_per_packet": 4)"},
                                                {25, ""},
                                                {25, R"(, "max_items_per_packet": 4)"}};

// Each entry of kLayouts must give the same nine params in the same order. This holds whether the
// record arrives in one packet or across two.
TEST(UserInfoTest, WritesTheAccountRowFromEitherLayout) {
    for (const auto& layout : kLayouts) {
        const std::string name = std::to_string(layout.first) + layout.second;
        SimCore core(scenario(kInfo, layout.first, "[]", "{}", layout.second));
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_info");
        ASSERT_EQ(run.login_result, 0);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.text("/WYN/db/@error"), "") << name;
        const char* const order[] = {
            "id",         "login",       "basic_account", "basic_account_balance",
            "is_blocked", "create_date", "full_name",     "cur_tariff",
            "next_tariff"};
        // Nine params, whichever layout sent the record.
        ASSERT_EQ(run.count("/WYN/db/row/row_params"), 9) << name;
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(run.text("/WYN/db/row/row_params[" + std::to_string(i + 1) + "]/param_name"),
                      order[i]);
        }
        EXPECT_EQ(run.param("id"), "101") << name;
        EXPECT_EQ(run.param("login"), "alice") << name;
        EXPECT_EQ(run.param("basic_account"), "5001") << name;
        // The balance 12.5 is written with two decimals.
        EXPECT_EQ(run.param("basic_account_balance"), "12.50") << name;
        EXPECT_EQ(run.param("is_blocked"), "Bloked") << name;
        EXPECT_EQ(run.param("create_date"), ctime_text(1700000000)) << name;
        EXPECT_EQ(run.param("full_name"), "AT&T <script>x</script>") << name;
        // cur_tariff stays empty, since the scenario gives alice no tariff.
        EXPECT_EQ(run.param("cur_tariff"), "") << name;
        EXPECT_EQ(run.err, "") << name;
    }
}

// A failed read sets the error attribute on /WYN/db and adds no row. A template without /WYN/db
// makes no call at all and leaves nothing to mark. A zero is_blocked reads "Non blocked", and a
// zero create_date reads "undefined".
TEST(UserInfoTest, FailuresMarkTheOutputNodeAndAddNoRow) {
    struct Case {
        const char* name;
        std::string scenario;
        const char* tmpl;
        bool connect;
        int calls;  // rpc_user_info calls the core saw
        const char* error;
        int rows;
        const char* blocked;
        const char* created;
    } cases[] = {
        {"a zero blocking item and creation date",
         scenario(R"({"is_blocked": 0, "create_date": 0})", 22), kTemplate, true, 1, "", 1,
         "Non blocked", "undefined"},
        {"a fifth item of neither size",
         scenario(kInfo, 25, "[]", R"({"rpc_user_info": {"fault": "wrong_size", "k": 4}})"),
         kTemplate, true, 1, "ERROR", 0, "", ""},
        {"an answer that breaks off",
         scenario(kInfo, 22, "[]", R"({"rpc_user_info": {"fault": "break_after", "k": 8}})"),
         kTemplate, true, 1, "ERROR", 0, "", ""},
        {"no session", scenario(kInfo, 22), kTemplate, false, 0, "ERROR", 0, "", ""},
        {"a template without /WYN/db calls nothing", scenario(kInfo, 22), "<WYN><x/></WYN>", true,
         0, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SimCore core(c.scenario);
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_info", "", c.tmpl, c.connect);
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_EQ(run.text("/WYN/db/@error"), c.error) << c.name;
        EXPECT_EQ(run.count("/WYN/db/row"), c.rows) << c.name;
        EXPECT_EQ(run.param("is_blocked"), c.blocked) << c.name;
        EXPECT_EQ(run.param("create_date"), c.created) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
        // When connected, the test waits for the disconnect so the call log is complete before
        // counting; with no session there is nothing to wait for.
        core.wait_for_event("disconnect", "", "", c.connect ? 10000 : 0);
        // No session means 0 calls: the failure happens before the core sees rpc_user_info.
        EXPECT_EQ(calls_of(core, -0x4006), c.calls) << c.name;
    }
}

// user_reports writes its facts sorted by name, then one accounts_list row per account. Without
// int_status_cmd it never calls the switch.
TEST(UserReportsTest, WritesFactsInNameOrderAndTheAccounts) {
    for (const auto& layout : kLayouts) {
        const std::string name = std::to_string(layout.first) + layout.second;
        SimCore core(scenario(kInfo, layout.first, "[[5001, 12.5, 0.0], [5002, -3.25, 50.0]]", "{}",
                              layout.second));
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_reports");
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.text("/WYN/db/@error"), "") << name;
        const char* const names[] = {"basic_account",
                                     "basic_account_balance",
                                     "basic_account_credit",
                                     "create_date",
                                     "cur_tariff",
                                     "d_period_end",
                                     "d_period_start",
                                     "full_name",
                                     "id",
                                     "int_status",
                                     "is_blocked",
                                     "login",
                                     "next_tariff",
                                     "vat_rate"};
        // Fourteen params with either layout. The fields the short record lacks are still written,
        // but empty.
        ASSERT_EQ(run.count("/WYN/db/row[row_name='user_info']/row_params"), 14) << name;
        for (int i = 0; i < 14; ++i) {
            EXPECT_EQ(
                run.text("/WYN/db/row[1]/row_params[" + std::to_string(i + 1) + "]/param_name"),
                names[i]);
        }
        // The short record has no credit, internet status or VAT rate.
        const bool full = layout.first == 25;
        // vat_rate 0.2 is shown as "20.00", a percentage with two decimals. Credit 100.0 becomes
        // "100.00", while is_blocked stays the raw "2".
        const std::pair<const char*, std::string> values[] = {
            {"id", "101"},
            {"basic_account", "5001"},
            {"basic_account_balance", "12.50"},
            {"basic_account_credit", full ? "100.00" : ""},
            {"is_blocked", "2"},
            {"vat_rate", full ? "20.00" : ""},
            {"int_status", full ? "1" : ""},
            {"d_period_start", "22"},
            {"d_period_end", "33"},
            {"create_date", ctime_text(1700000000)},
            {"full_name", "AT&T <script>x</script>"},
        };
        for (const auto& v : values) {
            EXPECT_EQ(run.param(v.first), v.second) << name << " " << v.first;
        }
        // One row per account. The second row's values keep their sign and two decimals: 5002,
        // -3.25 and 50.00.
        ASSERT_EQ(run.count("/WYN/db/row[row_name='accounts_list']"), 2);
        EXPECT_EQ(run.text("/WYN/db/row[row_name='accounts_list'][2]/row_params/param_value[1]"),
                  "5002");
        EXPECT_EQ(run.text("/WYN/db/row[row_name='accounts_list'][2]/row_params/param_value[2]"),
                  "-3.25");
        EXPECT_EQ(run.text("/WYN/db/row[row_name='accounts_list'][2]/row_params/param_value[3]"),
                  "50.00");
        // The facts row comes first, then the accounts.
        EXPECT_EQ(run.text("/WYN/db/row[1]/row_name"), "user_info");
        EXPECT_EQ(run.err, "") << name;
        // No query parameter means no switch call.
        EXPECT_EQ(calls_of(core, -0x4007), 0);
    }
}

// Any non-empty int_status_cmd, even "0", sends one switch call with the int 1; an empty one sends
// nothing. A failing step logs its own line to stderr and sets the error mark, and the later steps
// still run. Accounts read before a break are kept, as in two of five.
TEST(UserReportsTest, StatusSwitchAndFailures) {
    const std::string five = "[[1,1,1],[2,2,2],[3,3,3],[4,4,4],[5,5,5]]";
    struct Case {
        const char* name;
        std::string scenario;
        const char* query;
        const char* tmpl;
        bool connect;
        int switches;  // rpc_set_internet_status calls, each with the int 1
        const char* error;
        int facts;
        int accounts;
        const char* err;
    } cases[] = {
        {"int_status_cmd 0 still sends 1", scenario(kInfo, 25), "int_status_cmd=0", kTemplate, true,
         1, "", 1, 0, ""},
        {"an empty int_status_cmd sends nothing", scenario(kInfo, 25), "int_status_cmd=", kTemplate,
         true, 0, "", 1, 0, ""},
        {"no accounts, no error", scenario(kInfo, 25, "[]"), "", kTemplate, true, 0, "", 1, 0, ""},
        {"accounts break off after two of five",
         scenario(kInfo, 25, five, R"({"rpc_accounts_list": {"fault": "break_after", "k": 7}})"),
         "", kTemplate, true, 0, "ERROR", 1, 2,
         "Exeption received while selfcare accounts list query\n"},
        {"a fifth item of neither size",
         scenario(kInfo, 22, five, R"({"rpc_user_info": {"fault": "wrong_size", "k": 4}})"), "",
         kTemplate, true, 0, "ERROR", 0, 5, "Exeption received while selfcare user_info query\n"},
        {"a switch the core answers with an access reject",
         scenario(kInfo, 25, "[]",
                  R"({"rpc_set_internet_status": {"fault": "non_data", "code": 195}})"),
         "int_status_cmd=1", kTemplate, true, 1, "ERROR", 1, 0,
         "Exeption received while selfcare set internet status query\n"},
        {"a switch whose answer ends with a packet of code 0",
         scenario(kInfo, 25, "[]",
                  R"({"rpc_set_internet_status": {"fault": "raw",
                                                   "hex": ["0023000c0400000800000000"]}})"),
         "int_status_cmd=1", kTemplate, true, 1, "ERROR", 1, 0,
         "Exeption received while selfcare set internet status query\n"},
        {"without /WYN/db the switch and the accounts query still run", scenario(kInfo, 25, five),
         "int_status_cmd=1", "<WYN/>", true, 1, "", 0, 0, ""},
        {"without a session every step fails and the run goes on", scenario(kInfo, 25),
         "int_status_cmd=1", kTemplate, false, 0, "ERROR", 0, 0,
         "Exeption received while selfcare set internet status query\n"
         "Exeption received while selfcare user_info query\n"
         "Exeption received while selfcare accounts list query\n"},
    };
    for (const Case& c : cases) {
        SimCore core(c.scenario);
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_reports", c.query, c.tmpl, c.connect);
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_EQ(run.text("/WYN/db/@error"), c.error) << c.name;
        EXPECT_EQ(run.count("/WYN/db/row[row_name='user_info']"), c.facts) << c.name;
        EXPECT_EQ(run.count("/WYN/db/row[row_name='accounts_list']"), c.accounts) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        // Without a session no disconnect event comes, so waiting only when connected keeps the
        // test from stalling.
        if (c.connect) {
            core.wait_for_event("disconnect");
        }
        int switches = 0;
        for (const std::string& line : core.events("call")) {
            if (SimCore::has(line, "function", -0x4007)) {
                ++switches;
                // Every switch call must carry exactly one int item, the value 1, whatever
                // int_status_cmd held.
                EXPECT_NE(line.find(R"("items":[{"type":"int","value":1}])"), std::string::npos)
                    << line;
            }
        }
        // The number of switch calls depends only on whether int_status_cmd was non-empty and a
        // session existed.
        EXPECT_EQ(switches, c.switches) << c.name;
    }
}

// An answer that brought the whole record (or the accounts) and did not end cleanly fails the
// page as one that broke off: the error mark, and no account facts from that answer; the
// accounts read stay, as the card payment's account list keeps the ids it read.
TEST(UserReportsTest, AnAnswerThatDoesNotEndCleanlyIsMarkedAsAFailure) {
    const std::string five = "[[1,1,1],[2,2,2],[3,3,3],[4,4,4],[5,5,5]]";
    const struct {
        const char* command;
        const char* function;
        int layout;
        int facts;     // user_info rows
        int accounts;  // accounts_list rows; -1: left to the accounts' own call
    } cases[] = {
        {"user_info", "rpc_user_info", 22, 0, 0},
        // Three items past the 22 that user_info reads, skipped before the end.
        {"user_info", "rpc_user_info", 25, 0, 0},
        {"user_reports", "rpc_user_info", 25, 0, -1},
        {"user_reports", "rpc_accounts_list", 25, 1, 5},
    };
    for (const auto& c : cases) {
        for (const UncleanEnd& end : kUncleanEnds) {
            SimCore core(scenario(kInfo, c.layout, five, unclean_call(c.function, end)));
            ASSERT_EQ(core.start(), 0) << core.error();
            CommandRun run(core, c.command);
            const std::string name = std::string(c.command) + " " + c.function + " " +
                                     std::to_string(c.layout) + ", " + end.what;
            EXPECT_EQ(run.result, 0) << name;
            EXPECT_EQ(run.text("/WYN/db/@error"), "ERROR") << name;
            EXPECT_EQ(run.count("/WYN/db/row[row_name='user_info']"), c.facts) << name;
            // For -1 the accounts count is not checked, because it comes from a different call
            // than the one failing.
            if (c.accounts >= 0) {
                EXPECT_EQ(run.count("/WYN/db/row[row_name='accounts_list']"), c.accounts) << name;
            }
            // Waiting for the disconnect lets the next core start from a clean state.
            core.wait_for_event("disconnect");
        }
    }
}

// "fault" leaves /WYN/db with no children and no attributes. The empty call log shows that the
// core received nothing, even though a session was open.
TEST(UserFaultTest, ShowsItsTemplateUnchangedWithoutCallingTheCore) {
    SimCore core(scenario(kInfo, 25));
    ASSERT_EQ(core.start(), 0) << core.error();
    CommandRun run(core, "fault");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.count("/WYN/db/node()"), 0);
    EXPECT_EQ(run.count("/WYN/db/@*"), 0);
    // The wait ensures the call log is final before it is checked for emptiness.
    core.wait_for_event("disconnect");
    EXPECT_TRUE(core.events("call").empty());
}

}  // namespace
}  // namespace WYN
