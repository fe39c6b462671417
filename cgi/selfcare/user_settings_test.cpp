// The commands "user_settings" and "user_additional" against the simulated core: the form
// checks, the result codes, the message sent before the list, and what the core received.
// Times are shown in UTC here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/testing/command_run.h"
#include "cgi/testing/unclean_ends.h"

namespace WYN {
namespace {

using Cells = std::vector<std::string>;

// March 2008 in full. Months count from zero as in tm_mon, so s_mon=2 is March. The period runs
// from 1 March 00:00 to 31 March 23:59, which in UTC is 1204329600 to 1207007940.
const char kMarch[] =
    "s_hour=0&s_min=0&s_mday=1&s_mon=2&s_year=2008&e_hour=23&e_min=59&e_mday=31&e_mon=2"
    "&e_year=2008";

// Builds the core's setup: one subscriber, alice, with one message from 2 March 10:00:00 to 5
// March 12:30:15 UTC and one in May. fields is pasted inside alice's object, so it must start with
// a comma; faults becomes the value of "calls".
std::string scenario(const std::string& faults = "{}", const std::string& fields = "") {
    return R"({"web_account": {"login": "webservice", "password": "web-secret"},
 "subscribers": [{"login": "alice", "password": "alice-pw", "login_type": 3,
   "messages": [[1204452000, 1204720215, "Hello & welcome", "<b>body</b>"],
                [1209600000, 1209600000, "May", "outside March"]])" +
           fields + R"(}],
 "faults": {"calls": )" +
           faults + "}}";
}

// Spells out the items of a call whose parameters are all strings, in the form items_of prints
// them. The comma goes before every item but the first, because out holds only "[" until then.
std::string strings(const std::vector<std::string>& values) {
    std::string out = "[";
    for (const std::string& v : values) {
        out += (out.size() > 1 ? "," : "") + std::string(R"({"type":"string","value":)") +
               SimCore::json_quote(v) + "}";
    }
    return out + "]";
}

// Each TEST_F builds a new fixture, so utc_ lives for exactly one test.
class SettingsTest : public ::testing::Test {
    UtcZone utc_;
};

TEST_F(SettingsTest, PasswordFormIsCheckedBeforeTheCoreIsAsked) {
    struct Case {
        const char* name;
        std::string query;
        Cells result;  // password_change_result
        bool called;
        Cells sent;  // the three strings the core received
    } cases[] = {
        {"no fields", "", {"<none>"}, false, {}},
        {"the old password alone", "old_password=alice-pw", {"2"}, false, {}},
        {"the repetition alone", "new_password_ret=n", {"2"}, false, {}},
        {"the repetition differs",
         "old_password=alice-pw&new_password=n1&new_password_ret=n2",
         {"2"},
         false,
         {}},
        {"a semicolon",
         "old_password=alice-pw&new_password=a;b&new_password_ret=a;b",
         {"2"},
         false,
         {}},
        {"a slash",
         "old_password=alice-pw&new_password=a/b&new_password_ret=a/b",
         {"2"},
         false,
         {}},
        {"a percent sign",
         "old_password=alice-pw&new_password=a%25b&new_password_ret=a%25b",
         {"2"},
         false,
         {}},
        {"the core refuses a wrong old password",
         "old_password=wrong&new_password=n-1&new_password_ret=n-1",
         {"2"},
         true,
         {"wrong", "n-1", "n-1"}},
        {"blank, hyphen and at sign are accepted; the old password is not checked",
         "old_password=alice-pw&new_password=a+b-c@d&new_password_ret=a+b-c@d",
         {"1"},
         true,
         {"alice-pw", "a b-c@d", "a b-c@d"}},
        {"passwords that one packet cannot carry are refused before the call",
         "old_password=alice-pw&new_password=" + std::string(33000, 'n') +
             "&new_password_ret=" + std::string(33000, 'n'),
         {"2"},
         false,
         {}},
    };
    // A fresh core for each case, so a password changed by one case cannot alter the next case's
    // outcome.
    for (const Case& c : cases) {
        SimCore core(scenario());
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_settings", c.query);
        ASSERT_TRUE(run.registered);
        EXPECT_EQ(run.template_file, "user_settings.xml");
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_EQ(run.error(), "") << c.name;
        EXPECT_EQ(run.data("password_change_result"), c.result) << c.name;
        // The result is the only node the command adds under /WYN/db, and a form left empty adds
        // none.
        EXPECT_EQ(run.count("/WYN/db/*"), c.result[0] == "<none>" ? 0 : 1) << c.name;
        std::vector<std::string> calls = calls_of(core, -0x4021);
        // calls_of picks the core's calls of one function code; -0x4021 is rpc_change_password in
        // user_settings.cpp.
        ASSERT_EQ(calls.size(), c.called ? 1u : 0u) << c.name;
        if (c.called) {
            // In a query "+" reads as a blank, so "a+b-c@d" reaches the core as "a b-c@d".
            EXPECT_EQ(items_of(calls[0]), strings(c.sent)) << c.name;
        }
    }
    // An old password with forbidden characters is sent as it is.
    SimCore core(scenario("{}", R"(, "password": "o;l/d%")"));
    ASSERT_EQ(core.start(), 0) << core.error();
    // %25 decodes to "%", so the old password sent equals alice's stored "o;l/d%", and the change
    // ends with "1" although its characters would be refused in a new password.
    CommandRun run(core, "user_settings", "old_password=o;l/d%25&new_password=n&new_password_ret=n",
                   kCommandTemplate, true, "alice", "o;l/d%");
    EXPECT_EQ(run.data("password_change_result"), Cells{"1"});
}

TEST_F(SettingsTest, PasswordChangeFailures) {
    struct Case {
        const char* name;
        std::string faults;
        std::string answer;
        Cells result;
        const char* error;
    } cases[] = {
        {"the core answers 5", "{}", R"([{"int": 5}])", {"2"}, ""},
        {"the core answers 0", "{}", R"([{"int": 0}])", {"2"}, ""},
        // Refused in place of the ack: the request never went, and the password is as it was.
        {"the call is refused",
         R"({"rpc_change_password": {"fault": "reject"}})",
         "",
         {"0"},
         "ERROR"},
        // The request went and no answer came: whether it was changed is not known.
        {"the core hangs up after the ack",
         R"({"rpc_change_password": {"fault": "close_after_ack"}})",
         "",
         {"4"},
         "ERROR"},
        {"the core hangs up after reading the parameters",
         R"({"rpc_change_password": {"fault": "break_after", "k": 0}})",
         "",
         {"4"},
         "ERROR"},
    };
    // The page's codes here: "2" when the core answers 5 or 0, "0" when the call is refused, and
    // "4" when the request went out and the link then broke.
    for (const Case& c : cases) {
        std::string fields;
        // Only cases that set an answer replace the core's own answer to rpc_change_password.
        if (!c.answer.empty()) {
            fields = R"(, "functions": {"rpc_change_password": {"answer": )" + c.answer + "}}";
        }
        SimCore core(scenario(c.faults, fields));
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_settings",
                       "old_password=alice-pw&new_password=n&new_password_ret=n");
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_EQ(run.data("password_change_result"), c.result) << c.name;
        EXPECT_EQ(run.error(), c.error) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
    }
    // Without /WYN/db nothing is checked, sent or written.
    SimCore core(scenario());
    ASSERT_EQ(core.start(), 0) << core.error();
    // A template without a db node; no call of any kind reaches the core.
    CommandRun run(core, "user_settings", "old_password=alice-pw&new_password=n&new_password_ret=n",
                   "<WYN/>");
    EXPECT_TRUE(core.events("call").empty());
}

TEST_F(SettingsTest, MessageIsSentBeforeTheListThatShowsIt) {
    SimCore core(scenario());
    ASSERT_EQ(core.start(), 0) << core.error();
    // The sent message carries the current time: ask for a period around now.
    const time_t now = time(nullptr);
    struct tm from = {};
    struct tm to = {};
    const time_t a = now - 3600;
    const time_t b = now + 3600;
    gmtime_r(&a, &from);
    gmtime_r(&b, &to);
    char period[256];
    snprintf(period, sizeof period,
             "s_hour=%d&s_min=%d&s_mday=%d&s_mon=%d&s_year=%d&e_hour=%d&e_min=%d&e_mday=%d"
             "&e_mon=%d&e_year=%d",
             from.tm_hour, from.tm_min, from.tm_mday, from.tm_mon, from.tm_year + 1900, to.tm_hour,
             to.tm_min, to.tm_mday, to.tm_mon, to.tm_year + 1900);
    CommandRun run(
        core, "user_additional",
        std::string("message_subject=Sub+%26+ject&message_body=line+%3Cone%3E&") + period);
    ASSERT_TRUE(run.registered);
    EXPECT_EQ(run.template_file, "user_additional.xml");
    EXPECT_EQ(run.error(), "");
    // The send's result comes before the period's nodes, followed by one row for the message just
    // sent.
    EXPECT_EQ(run.children(), (Cells{"data:add_message_result", "dates", "data:cur_period_start",
                                     "data:cur_period_end", "row"}));
    EXPECT_EQ(run.data("add_message_result"), Cells{"1"});
    // One rpc_send_message call, carrying subject and body as two strings.
    std::vector<std::string> sent = calls_of(core, -0x4015);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(items_of(sent[0]), strings({"Sub & ject", "line <one>"}));
    Cells row = run.cells("messages_info", 1);
    ASSERT_EQ(row.size(), 4u);
    // The core gives the new message the same first and second time.
    EXPECT_EQ(row[0], row[1]);
    EXPECT_EQ(row[2], "Sub & ject");
    EXPECT_EQ(row[3], "line <one>");
    // The message went out before the list was asked for.
    std::vector<std::string> calls = core.events("call");
    // Exactly two calls: the send first and the list second, so the list already holds the
    // message.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(SimCore::has(calls[0], "function", -0x4015));
    EXPECT_TRUE(SimCore::has(calls[1], "function", -0x4014));

    // The same core, now holding three messages. March contains only the scenario's first message,
    // and without message fields no result is written.
    CommandRun march(core, "user_additional", kMarch);
    EXPECT_EQ(march.data("add_message_result"), Cells{"<none>"});
    ASSERT_EQ(march.rows("messages_info"), 1);
    EXPECT_EQ(march.cells("messages_info", 1),
              (Cells{"10:00:00 2/3/2008", "12:30:15 5/3/2008", "Hello & welcome", "<b>body</b>"}));
    std::vector<std::string> lists = calls_of(core, -0x4014);
    ASSERT_EQ(lists.size(), 2u);
    // kMarch's period as sent: 1204329600 is 1 March 2008 00:00 UTC, and 1207007940 adds 30 days,
    // 23 hours and 59 minutes.
    EXPECT_EQ(items_of(lists[1]),
              R"([{"type":"time","value":1204329600},{"type":"time","value":1207007940}])");
}

TEST_F(SettingsTest, MessageResultAndListFailures) {
    const std::string message = "message_subject=s&message_body=b&";
    // 70000 characters, more than one packet carries; the page reports "0" and the core keeps
    // nothing.
    const std::string overlong = "message_subject=s&message_body=" + std::string(70000, 'x') + "&";
    struct Case {
        const char* name;
        std::string query;
        std::string faults;
        Cells result;
        const char* error;
        Cells children;
        size_t messages_kept;  // messages the core keeps for the list
    } cases[] = {
        {"a subject without body sends nothing",
         "message_subject=s&" + std::string(kMarch),
         "{}",
         {"<none>"},
         "",
         {"dates", "data:cur_period_start", "data:cur_period_end", "row"},
         2},
        {"a message without period: sent, the list not asked for",
         message,
         "{}",
         {"1"},
         "",
         {"data:add_message_result", "dates", "data:data_invisible"},
         3},
        {"the send is refused",
         message + kMarch,
         R"({"rpc_send_message": {"fault": "reject"}})",
         {"0"},
         "",
         {"data:add_message_result", "dates", "data:cur_period_start", "data:cur_period_end",
          "row"},
         2},
        {"the core drops the link after the ack",
         message + kMarch,
         R"({"rpc_send_message": {"fault": "close_after_ack"}})",
         {"2"},
         "ERROR",
         {"data:add_message_result", "dates", "data:cur_period_start", "data:cur_period_end"},
         2},
        {"a message too long for one packet is not sent",
         overlong,
         "{}",
         {"0"},
         "",
         {"data:add_message_result", "dates", "data:data_invisible"},
         2},
        {"a period without messages: no rows and no error",
         "s_hour=0&s_min=0&s_mday=1&s_mon=0&s_year=2010&e_hour=0&e_min=0&e_mday=1&e_mon=1"
         "&e_year=2010",
         "{}",
         {"<none>"},
         "",
         {"dates", "data:cur_period_start", "data:cur_period_end"},
         2},
        {"a message too long for one packet is not asked for: the list still comes",
         overlong + kMarch,
         "{}",
         {"0"},
         "",
         {"data:add_message_result", "dates", "data:cur_period_start", "data:cur_period_end",
          "row"},
         2},
        // The simulated core keeps the message before it answers: whether it arrived is not
        // known to the page, which the list shows.
        {"the core answers the message with an access reject",
         message + kMarch,
         R"({"rpc_send_message": {"fault": "non_data", "code": 195}})",
         {"2"},
         "ERROR",
         {"data:add_message_result", "dates", "data:cur_period_start", "data:cur_period_end",
          "row"},
         3},
        // The core that ends the answer with a packet of code 0 keeps nothing either.
        {"the core ends the message's answer with a packet of code 0",
         message + kMarch,
         R"({"rpc_send_message": {"fault": "raw", "hex": ["0023000c0400000800000000"]}})",
         {"2"},
         "ERROR",
         {"data:add_message_result", "dates", "data:cur_period_start", "data:cur_period_end",
          "row"},
         2},
        {"the core keeps the message and hangs up before the answer's end",
         message + kMarch,
         R"({"rpc_send_message": {"fault": "break_after", "k": 0}})",
         {"2"},
         "ERROR",
         {"data:add_message_result", "dates", "data:cur_period_start", "data:cur_period_end"},
         3},
        {"a broken list: no rows",
         kMarch,
         R"({"rpc_messages_info": {"fault": "break_after", "k": 3, "times": 1}})",
         {"<none>"},
         "ERROR",
         {"dates", "data:cur_period_start", "data:cur_period_end"},
         2},
    };
    // A fresh core for each case. messages_kept starts from the scenario's two, so 3 means the
    // case's message was stored.
    for (const Case& c : cases) {
        SimCore core(scenario(c.faults));
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_additional", c.query);
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_EQ(run.data("add_message_result"), c.result) << c.name;
        EXPECT_EQ(run.error(), c.error) << c.name;
        // A refused send still gets its list, while a link dropped after the ack leaves the period
        // nodes without a row and the page marked ERROR.
        EXPECT_EQ(run.children(), c.children) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
        // What the core now holds: a second run lists every message of all time.
        CommandRun all(core, "user_additional",
                       "s_hour=0&s_min=0&s_mday=1&s_mon=0&s_year=1971&e_hour=0&e_min=0&e_mday=1"
                       "&e_mon=0&e_year=2037");
        EXPECT_EQ(static_cast<size_t>(all.rows("messages_info")), c.messages_kept) << c.name;
    }
}

// An answer that brought every item and did not end cleanly marks the page as the core's
// failure. The password's result, read before, says what the core answered, but a change is
// never shown as done: the page says that the answer did not arrive in full.
TEST_F(SettingsTest, AnAnswerThatDoesNotEndCleanlyIsMarkedAsAFailure) {
    const std::string change = "old_password=alice-pw&new_password=n&new_password_ret=n";
    const struct {
        const char* command;
        std::string query;
        const char* function;
        std::string fields;
        const char* var;  // a result of the page
        Cells result;
        int rows;  // messages_info
    } cases[] = {
        {"user_settings", change, "rpc_change_password", "", "password_change_result", {"3"}, 0},
        {"user_settings",
         change,
         "rpc_change_password",
         R"(, "functions": {"rpc_change_password": {"answer": [{"int": 5}]}})",
         "password_change_result",
         {"2"},
         0},
        {"user_additional", kMarch, "rpc_messages_info", "", "add_message_result", {"<none>"}, 0},
    };
    // Each case runs once for every ending in kUncleanEnds; only the way the answer ends changes.
    for (const auto& c : cases) {
        for (const UncleanEnd& end : kUncleanEnds) {
            // unclean_call makes the named function's answer bring all its items and then end the
            // way end describes.
            SimCore core(scenario(unclean_call(c.function, end), c.fields));
            ASSERT_EQ(core.start(), 0) << core.error();
            CommandRun run(core, c.command, c.query);
            // The name joins function, extra fields and ending, so a failing check shows which
            // combination broke.
            const std::string name = std::string(c.function) + c.fields + ", " + end.what;
            EXPECT_EQ(run.result, 0) << name;
            EXPECT_EQ(run.error(), "ERROR") << name;
            // A plain change reads "3", a change the core answered with 5 keeps "2", and the list
            // never adds rows.
            EXPECT_EQ(run.data(c.var), c.result) << name;
            EXPECT_EQ(run.rows("messages_info"), c.rows) << name;
        }
    }
}

}  // namespace
}  // namespace WYN
