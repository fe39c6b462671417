// The status row of cardwatch's refresh and the freshness of the card login's timestamp.
#include "cgi/cardwatch/card_refresh.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <climits>
#include <cstdlib>

#include "cgi/testing/command_run.h"
#include "cgi/testing/unclean_ends.h"
#include "cgi/webconfig.h"
#include "cgi/xml_holders.h"

namespace WYN {
namespace {

// Fixture for the status row and the freshness check; row_of flattens the row that add_status_row
// builds into strings that the tables can compare.
class CardRefreshTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Pins the process time zone so that the time texts expected in the tables come out the
        // same on every host.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // The row's children as "row_name=card_list", then "name=value" per row_params.
    static std::vector<std::string> row_of(const CardStatus& status) {
        // A fresh document with a bare db root, so the status row is the only thing the loops
        // below walk.
        XmlDocHolder doc(xmlNewDoc(BAD_CAST "1.0"));
        xmlNodePtr db = xmlNewNode(nullptr, BAD_CAST "db");
        xmlDocSetRootElement(doc.get(), db);
        card_Refresh cmd;
        cmd.add_status_row(status, db);
        std::vector<std::string> out;
        for (xmlNodePtr row = db->children; row != nullptr; row = row->next) {
            for (xmlNodePtr c = row->children; c != nullptr; c = c->next) {
                XmlCharHolder text(xmlNodeGetContent(c));
                if (xmlStrEqual(c->name, BAD_CAST "row_name")) {
                    out.push_back(std::string("row_name=") + reinterpret_cast<char*>(text.get()));
                    continue;
                }
                // Each row_params holds param_name and then param_value, read here as its first
                // child and the one after it.
                XmlCharHolder name(xmlNodeGetContent(c->children));
                XmlCharHolder value(xmlNodeGetContent(c->children->next));
                out.push_back(std::string(reinterpret_cast<char*>(name.get())) + "=" +
                              reinterpret_cast<char*>(value.get()));
            }
        }
        return out;
    }
};

// With start 1700000000, now +125 and end +184, used is 125 s, printed 02:05, and left is 59 s;
// since that is at most 3600 it is printed as minutes, 00:59. At 4000 s left the hours form prints
// " 1:06:40", padded with a space. A zero start or end prints "..." but still takes part in the
// differences, so start 0, now 100 and end 0 give 01:40 used and a left of -100, whose quotient -1
// and remainder -40 print as "-1:-40".
TEST_F(CardRefreshTest, StatusRowShowsTimesLeftBalanceAddressAndMessageInOrder) {
    // With start INT_MIN and now INT_MAX, used is 4294967295 s in 64 bits, which is 71582788 min
    // and 15 s. With now INT_MIN and end INT_MAX, left is that same span; it is over 3600, so it
    // prints as 1193046 h, 28 min, 15 s. The message is Success while now < end, else Balance
    // exceeded when the balance is 0 or less, else Session Closed; so now equal to end reads as
    // closed.
    const struct {
        const char* what;
        int start, now, end;
        double balance;
        std::vector<std::string> row;  // epoch, apoch, duration, left, balance, ip, message
    } cases[] = {
        {"start and end 0",
         0,
         0,
         0,
         0.0,
         {"...", "...", "00:00", "00:00", "0.000", "10.20.30.40", "Balance exceeded"}},
        {"zeros computed as they are",
         0,
         100,
         0,
         1.0,
         {"...", "...", "01:40", "-1:-40", "1.000", "10.20.30.40", "Session Closed"}},
        {"59 s left, 125 s used",
         1700000000,
         1700000125,
         1700000184,
         12.5,
         {"22:13:20 14/11/2023", "22:16:24 14/11/2023", "02:05", "00:59", "12.500", "10.20.30.40",
          "Success"}},
        {"3,600 s left",
         1700000000,
         1700006000,
         1700009600,
         -1.0,
         {"22:13:20 14/11/2023", "00:53:20 15/11/2023", "100:00", "60:00", "-1.000", "10.20.30.40",
          "Success"}},
        {"4,000 s left",
         1700000000,
         1700000000,
         1700004000,
         0.5,
         {"22:13:20 14/11/2023", "23:20:00 14/11/2023", "00:00", " 1:06:40", "0.500", "10.20.30.40",
          "Success"}},
        {"now at the end, money left",
         1700000000,
         1700000060,
         1700000060,
         3.25,
         {"22:13:20 14/11/2023", "22:14:20 14/11/2023", "01:00", "00:00", "3.250", "10.20.30.40",
          "Session Closed"}},
        {"now past the end, no money",
         1700000000,
         1700000070,
         1700000060,
         0.0,
         {"22:13:20 14/11/2023", "22:14:20 14/11/2023", "01:10", "00:-10", "0.000", "10.20.30.40",
          "Balance exceeded"}},
        {"differences beyond 2^31",
         INT_MIN,
         INT_MAX,
         INT_MIN,
         1.0,
         {"20:45:52 13/12/1901", "20:45:52 13/12/1901", "71582788:15", "-71582788:-15", "1.000",
          "10.20.30.40", "Session Closed"}},
        {"a long time left",
         INT_MIN + 1,
         INT_MIN,
         INT_MAX,
         2.0,
         {"20:45:53 13/12/1901", "03:14:07 19/1/2038", "00:-1", "1193046:28:15", "2.000",
          "10.20.30.40", "Success"}},
    };
    const char* const names[] = {"epoch", "apoch", "duration", "left", "balance", "ip", "message"};
    for (const auto& c : cases) {
        CardStatus s;
        s.start = c.start;
        s.now = c.now;
        s.end = c.end;
        s.balance = c.balance;
        // The address is the same in every case, so the ip column is fixed and the table varies
        // only times and balance.
        ASSERT_EQ(inet_aton("10.20.30.40", &s.address), 1);
        std::vector<std::string> want = {"row_name=card_list"};
        for (size_t i = 0; i < 7; ++i) {
            want.push_back(std::string(names[i]) + "=" + c.row[i]);
        }
        EXPECT_EQ(row_of(s), want) << c.what;
    }
}

// xmlNewTextChild escapes its text, so "&" and "<" come back unchanged as content rather than
// starting an entity or a child element.
TEST_F(CardRefreshTest, RowTextIsEscapedNotParsed) {
    XmlDocHolder doc(xmlNewDoc(BAD_CAST "1.0"));
    xmlNodePtr db = xmlNewNode(nullptr, BAD_CAST "db");
    xmlDocSetRootElement(doc.get(), db);
    xmlNodePtr v = add_text_child(db, "param_value", "AT&T <b>");
    XmlCharHolder text(xmlNodeGetContent(v));
    EXPECT_STREQ(reinterpret_cast<char*>(text.get()), "AT&T <b>");
}

// is_fresh tests now - 30 < ts in 64 bits, so the bound is strict: 29 s old is fresh, 30 s is not.
// A ts in the future, even LLONG_MAX, counts as fresh, and LLONG_MIN counts as stale.
TEST_F(CardRefreshTest, LoginIsFreshForLessThanThirtySeconds) {
    const time_t now = 1700000000;
    const struct {
        long long ts;
        bool fresh;
    } cases[] = {
        {now - 20, true},
        {now - 29, true},
        {now, true},
        {now - 30, false},
        {now - 31, false},
        {0, false},
        {2147483647, true},  // a 32-bit ts + 30 would
                             // overflow
        {LLONG_MAX, true},
        {LLONG_MIN, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(card_Refresh::is_fresh(c.ts, now), c.fresh) << c.ts;
    }
}

// The command against the simulated core: a web service login that the core refused, or a
// status answer broken off or cut short, marks the page "core_fault"; a key that the core does
// not know marks it with the error alone, so that the page can tell the two apart.
TEST_F(CardRefreshTest, RunMarksACoreThatFailedButNotAKeyThatItRefused) {
    // The settings carry the same account that each case's JSON gives the simulated core as
    // web_account.
    WebConfig::instance()->add("web_login", "webservice");
    WebConfig::instance()->add("web_password", "web-secret");
    const std::string web = R"({"web_account": {"login": "webservice", "password": "web-secret"},
                                "faults": )";
    // When the login is refused the session never opens, so run adds core_fault without set_error
    // and the error stays empty. Both broken answers take a path that sets the error and also
    // core_fault. A refused key sets the error alone.
    const struct {
        const char* what;
        const char* faults;
        std::vector<std::string> children;  // below /WYN/db
        const char* error;
    } cases[] = {
        {"login refused", R"({"reject_login": true})", {"data:core_fault"}, ""},
        {"result one byte short",
         R"({"calls": {"rpc_card_authorize": {"fault": "wrong_size", "k": 0}}})",
         {"data:core_fault"},
         "ERROR"},
        {"answer cut before the result",
         R"({"calls": {"rpc_card_authorize": {"fault": "break_after", "k": 0}}})",
         {"data:core_fault"},
         "ERROR"},
        {"key refused", "{}", {}, "ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The faults text closes the JSON object opened in web, and each case starts its own core.
        SimCore core(web + c.faults + "}");
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "refresh", "skey=" + std::string(32, 'e'), kCommandTemplate, false);
        ASSERT_TRUE(run.registered);
        // run returns 0 on every path, so only the children and the error tell the cases apart.
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.children(), c.children);
        EXPECT_EQ(run.error(), c.error);
        if (!c.children.empty()) {
            EXPECT_EQ(run.data("core_fault"), std::vector<std::string>{"yes"});
        }
    }
}

// A status whose six items all came, or a refusal, in an answer that then did not end cleanly
// is the core's failure: no status row, the error and "core_fault", as for an answer cut short.
TEST_F(CardRefreshTest, AnAnswerThatDoesNotEndCleanlyIsTheCoresFailure) {
    WebConfig::instance()->add("web_login", "webservice");
    WebConfig::instance()->add("web_password", "web-secret");
    // The first answer is the six items of a status and the second is a refusal alone. Each is
    // paired with every ending in kUncleanEnds: the status is dropped at end_answer, and the
    // refusal reaches core_fault through the nonzero result of end_call.
    const char* const answers[] = {
        // The status of a card session.
        R"([{"int": 0}, {"int": 1700000000}, {"int": 1700000125}, {"int": 1700004125},
            {"double": 12.5}, {"int": 169090058}])",
        // A key that the core does not know.
        R"([{"int": 2}])",
    };
    for (const char* answer : answers) {
        for (const UncleanEnd& end : kUncleanEnds) {
            // The first 12 characters are enough to tell the two answers apart in a failure
            // message.
            SCOPED_TRACE(std::string(answer).substr(0, 12) + ", " + end.what);
            SimCore core(std::string(R"({"web_account": {"login": "webservice",
                                                         "password": "web-secret"},
                                        "functions": {"rpc_card_authorize": {"answer": )") +
                         answer + R"(}}, "faults": {"calls": )" +
                         unclean_call("rpc_card_authorize", end) + "}}");
            ASSERT_EQ(core.start(), 0) << core.error();
            CommandRun run(core, "refresh", "skey=" + std::string(32, 'e'), kCommandTemplate,
                           false);
            EXPECT_EQ(run.result, 0);
            // No card_list row and no referer or do_redirect data are expected, since run returns
            // before it adds them.
            EXPECT_EQ(run.children(), std::vector<std::string>{"data:core_fault"});
            EXPECT_EQ(run.error(), "ERROR");
        }
    }
}

}  // namespace
}  // namespace WYN
