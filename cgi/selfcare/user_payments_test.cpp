// The payment commands "user_payments", "user_replenish", "user_invoice" and
// "user_invoice_show" against the simulated core: the rows and data they write, the period
// frame, what the core received and how each failure shows. Times are shown in UTC here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cgi/testing/command_run.h"
#include "cgi/testing/unclean_ends.h"

namespace WYN {
namespace {

using Cells = std::vector<std::string>;

// March 2008 in UTC: 1 March 00:00 to 31 March 23:59.
const char kMarch[] =
    "s_hour=0&s_min=0&s_mday=1&s_mon=2&s_year=2008&e_hour=23&e_min=59&e_mday=31&e_mon=2"
    "&e_year=2008";
// The two times rpc_payments_info must receive for kMarch: 1204329600 is 1 January 2008
// (1199145600) plus 60 days of 86400 s, and 1207007940 is 31 days later less 60 s, 31 March 23:59.
const char kMarchItems[] =
    R"([{"type":"time","value":1204329600},{"type":"time","value":1207007940}])";

// alice with her payment fixtures; fields: more JSON members of her record.
std::string scenario(const std::string& fields = "", const std::string& faults = "{}") {
    // A non-empty fields is spliced in just before the closing brace of the subscriber's record,
    // so it must begin with a comma; faults becomes the value of "calls". Kind 1 is listed twice,
    // kind 7 has no name, and one payment falls in May, outside kMarch.
    return R"({"web_account": {"login": "webservice", "password": "web-secret"},
 "subscribers": [{"login": "alice", "password": "alice-pw", "login_type": 3,
   "accounts": [[5001, 12.5, 0.0], [5002, -3.25, 50.0], [7, 0.0, 0.0]],
   "payment_types": [[1, "c", "Cash", 0, 0], [2, "b", "Bank & Co", 0, 0],
                     [1, "c2", "Cash desk", 0, 0]],
   "payments": [[1204452000, 1204452100, 100.5, 118.586, 1, "doc-1", "AT&T <b>"],
                [1204720215, 1204720215, -5, 0, 7, "", ""],
                [1209600000, 1209600000, 9, 9, 2, "may", "outside the period"]],
   "tpayment": [1204452000, 1205136000, 0, 50, 25.126], "tpayment_flag": 5,
   "payment_cards": [{"number": 1234, "secret": "s3cr&t", "sum": 100}],
   "requisites": {"full_name": "Alice & Co", "actual_address": "Main st. 1",
                  "juridical_address": "<Office>", "basic_account": 5001,
                  "payment_recv": "Provider", "inn": "7700", "bank_account": "40702",
                  "bank_name": "Bank", "bank_city": "City", "bank_bic": "044",
                  "bank_ks": "30101"})" +
           fields + R"(}],
 "faults": {"calls": )" +
           faults + "}}";
}

class PaymentsTest : public ::testing::Test {
    UtcZone utc_;
};

TEST_F(PaymentsTest, PaymentsOfAPeriodWithKindNamesAndThePromisedPayment) {
    SimCore core(scenario());
    ASSERT_EQ(core.start(), 0) << core.error();
    CommandRun run(core, "user_payments", kMarch);
    ASSERT_TRUE(run.registered);
    EXPECT_EQ(run.template_file, "user_payments.xml");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.error(), "");
    EXPECT_EQ(run.err, "");
    // The frame comes first, the date selectors and the two period ends, then the two payment rows
    // and the one promised-payment row.
    EXPECT_EQ(run.children(), (Cells{"dates", "data:cur_period_start", "data:cur_period_end", "row",
                                     "row", "row"}));
    EXPECT_EQ(run.data("cur_period_start"), Cells{"00:00:00 1/3/2008"});
    EXPECT_EQ(run.data("cur_period_end"), Cells{"23:59:00 31/3/2008"});
    EXPECT_EQ(run.text("/WYN/db/dates/s_mon[@selected]"), "M_MARCH");
    // The tests expect the May payment, 1209600000, to be left out, leaving the two March
    // payments.
    ASSERT_EQ(run.rows("accounts_payments_info"), 2);
    // Of the kind listed twice the later name holds; a kind without a name shows its code.
    EXPECT_EQ(run.cells("accounts_payments_info", 1),
              (Cells{"10:00:00 2/3/2008", "10:01:40 2/3/2008", "100.50", "118.59", "Cash desk",
                     "doc-1", "AT&T <b>"}));
    // A payment of -5 shows as "-5.00", and its empty strings stay empty cells.
    EXPECT_EQ(run.cells("accounts_payments_info", 2),
              (Cells{"12:30:15 5/3/2008", "12:30:15 5/3/2008", "-5.00", "0.00", "7", "", ""}));
    // A flag of 5 gives one row as 1 does.
    ASSERT_EQ(run.rows("accounts_tpayment"), 1);
    // The third time, 0, shows as the start of 1970, and 25.126 rounds to "25.13" under "%.2f".
    EXPECT_EQ(run.cells("accounts_tpayment", 1), (Cells{"10:00:00 2/3/2008", "08:00:00 10/3/2008",
                                                        "00:00:00 1/1/1970", "50.00", "25.13"}));

    // The period reaches the core once, as exactly the two time items of kMarchItems; the kinds
    // and the promised payment take one call each.
    std::vector<std::string> info = calls_of(core, -0x4012);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(items_of(info[0]), kMarchItems);
    EXPECT_EQ(calls_of(core, -0x4037).size(), 1u);
    EXPECT_EQ(calls_of(core, -0x4029).size(), 1u);
}

TEST_F(PaymentsTest, PaymentsWithoutPeriodShowTheFrameAlone) {
    SimCore core(scenario());
    ASSERT_EQ(core.start(), 0) << core.error();
    // An empty query and one with an empty s_hour both lack a full period, so each gets the frame
    // with data_invisible set to "_YES_".
    for (const char* query : {"", "s_hour=&s_min=0&s_year=2008"}) {
        CommandRun run(core, "user_payments", query);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.children(), (Cells{"dates", "data:data_invisible"})) << query;
        EXPECT_EQ(run.data("data_invisible"), Cells{"_YES_"});
        EXPECT_EQ(run.error(), "");
    }
    // With no period nothing reaches the core, not even the list of kinds.
    EXPECT_TRUE(core.events("call").empty());
}

TEST_F(PaymentsTest, PaymentsFailuresKeepWhatWasWrittenBefore) {
    struct Case {
        const char* name;
        std::string fields;
        std::string faults;
        const char* tmpl;
        bool connect;
        const char* error;
        int payments;
        int tpayments;
        size_t calls;  // calls the core saw
    } cases[] = {
        {"no payments and no promised payment",
         R"(, "payments": [], "functions": {"rpc_tpayments_info": {"answer": [{"int": 0}]}})", "{}",
         kCommandTemplate, true, "", 0, 0, 3},
        {"a negative payment count reads nothing",
         R"(, "functions": {"rpc_payments_info": {"answer": [{"int": 0}, {"int": -3}]}})", "{}",
         kCommandTemplate, true, "", 0, 1, 3},
        {"the kinds break off: no rows at all", "",
         R"({"rpc_payments_list": {"fault": "break_after", "k": 6}})", kCommandTemplate, true,
         "ERROR", 0, 0, 1},
        {"the payments break off: none of them", "",
         R"({"rpc_payments_info": {"fault": "break_after", "k": 9}})", kCommandTemplate, true,
         "ERROR", 0, 0, 2},
        {"the promised payment is refused: the payments stay", "",
         R"({"rpc_tpayments_info": {"fault": "reject"}})", kCommandTemplate, true, "ERROR", 2, 0,
         3},
        {"no session", "", "{}", kCommandTemplate, false, "ERROR", 0, 0, 0},
        {"a template without /WYN/db calls nothing", "", "{}", "<WYN/>", true, "", 0, 0, 0},
    };
    // Each case starts its own core, so the fixtures and faults of one case cannot reach the next.
    for (const Case& c : cases) {
        SimCore core(scenario(c.fields, c.faults));
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_payments", kMarch, c.tmpl, c.connect);
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_EQ(run.error(), c.error) << c.name;
        EXPECT_EQ(run.rows("accounts_payments_info"), c.payments) << c.name;
        EXPECT_EQ(run.rows("accounts_tpayment"), c.tpayments) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
        // A break-off in the kinds leaves one call and in the payments two, since the throw skips
        // every later call; a refused promised payment is still the third.
        EXPECT_EQ(core.events("call").size(), c.calls) << c.name;
        // Compared by address: only the cases built on kCommandTemplate itself expect the period
        // data, as "<WYN/>" has no db node to hold it.
        if (c.tmpl == kCommandTemplate) {
            EXPECT_EQ(run.data("cur_period_start"), Cells{"00:00:00 1/3/2008"}) << c.name;
        }
    }
}

TEST_F(PaymentsTest, CardPaymentSendsTheCardAndShowsTheResult) {
    struct Case {
        const char* name;
        std::string query;
        std::string faults;
        const char* items;  // what rpc_pay_by_card received; null: not called
        Cells sum;          // replenish_result_sum
        Cells result;       // replenish_result
        const char* selected;
        const char* err;
    } cases[] = {
        {"a card the core takes",
         "card_number=1234&secret=s3cr%26t&account=5002",
         "{}",
         R"([{"type":"int","value":5002},{"type":"int","value":1234},)"
         R"({"type":"string","value":"s3cr&t"}])",
         {"1234"},
         {"1"},
         "5002",
         "account_id:5002\n"},
        {"a card number with letters after its digits",
         "card_number=1234abc&secret=x&account=-5",
         "{}",
         R"([{"type":"int","value":-5},{"type":"int","value":1234},)"
         R"({"type":"string","value":"x"}])",
         {"1234abc"},
         {"1"},
         "",
         "account_id:-5\n"},
        {"the core refuses the call",
         "card_number=1234&secret=s&account=7",
         R"({"rpc_pay_by_card": {"fault": "reject"}})",
         "[]",
         {"1234"},
         {"0"},
         "7",
         "account_id:7\n"},
        {"the core drops the link after the ack",
         "card_number=1234&secret=s&account=7",
         R"({"rpc_pay_by_card": {"fault": "close_after_ack"}})",
         "[]",
         {"1234"},
         {"2"},
         "",
         "account_id:7\nExeption(32)received while selfcare accounts list query\n"},
        // Numbers that int cannot hold, or no number at all: nothing is paid.
        {"a card number beyond int",
         "card_number=4295090752&secret=s&account=5002",
         "{}",
         nullptr,
         {"4295090752"},
         {"0"},
         "5002",
         "account_id:5002\n"},
        {"a card number below int",
         "card_number=-2147483649&secret=s&account=5002",
         "{}",
         nullptr,
         {"-2147483649"},
         {"0"},
         "5002",
         "account_id:5002\n"},
        {"a card number without digits",
         "card_number=x1&secret=s&account=5002",
         "{}",
         nullptr,
         {"x1"},
         {"0"},
         "5002",
         "account_id:5002\n"},
        {"an account beyond int",
         "card_number=1234&secret=s&account=4294972297",
         "{}",
         nullptr,
         {"1234"},
         {"0"},
         "",
         "account_id:0\n"},
        {"an account that is no number",
         "card_number=1234&secret=s&account=x",
         "{}",
         nullptr,
         {"1234"},
         {"0"},
         "",
         "account_id:0\n"},
        {"no account",
         "card_number=1234&secret=s",
         "{}",
         nullptr,
         {"1234"},
         {"0"},
         "",
         "account_id:0\n"},
        {"the core answers the card with an access reject",
         "card_number=1234&secret=s&account=7",
         R"({"rpc_pay_by_card": {"fault": "non_data", "code": 195}})",
         R"([{"type":"int","value":7},{"type":"int","value":1234},)"
         R"({"type":"string","value":"s"}])",
         {"1234"},
         {"2"},
         "7",
         "account_id:7\n"},
        {"the core ends the answer with a packet of code 0",
         "card_number=1234&secret=s&account=7",
         R"({"rpc_pay_by_card": {"fault": "raw", "hex": ["0023000c0400000800000000"]}})",
         R"([{"type":"int","value":7},{"type":"int","value":1234},)"
         R"({"type":"string","value":"s"}])",
         {"1234"},
         {"2"},
         "7",
         "account_id:7\n"},
        // The core took the card (answered 1) and the end marker did not come: the payment may
        // have been made.
        {"the core takes the card and hangs up before the answer's end",
         "card_number=1234&secret=s3cr%26t&account=5002",
         R"({"rpc_pay_by_card": {"fault": "break_after", "k": 1}})",
         R"([{"type":"int","value":5002},{"type":"int","value":1234},)"
         R"({"type":"string","value":"s3cr&t"}])",
         {"1234"},
         {"2"},
         "",
         "account_id:5002\nExeption(32)received while selfcare accounts list query\n"},
        {"a secret that one packet cannot carry is not sent",
         "card_number=1234&secret=" + std::string(65520, 's') + "&account=7",
         "{}",
         nullptr,
         {"1234"},
         {"0"},
         "7",
         "account_id:7\n"},
        {"without a secret nothing is paid",
         "card_number=1234",
         "{}",
         nullptr,
         {"<none>"},
         {"<none>"},
         "",
         "account_id:0\n"},
        {"without a card number nothing is paid",
         "secret=s&account=5001",
         "{}",
         nullptr,
         {"<none>"},
         {"<none>"},
         "5001",
         "account_id:5001\n"},
    };
    // Every case gets a fresh core whose subscriber has the accounts 5001, 5002 and 7.
    for (const Case& c : cases) {
        SimCore core(scenario("", c.faults));
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_replenish", c.query);
        ASSERT_TRUE(run.registered);
        EXPECT_EQ(run.template_file, "user_payments_replenish.xml");
        EXPECT_EQ(run.result, 0) << c.name;
        // A card whose outcome is not known comes with the core's failure.
        EXPECT_EQ(run.error(), c.result == Cells{"2"} ? "ERROR" : "") << c.name;
        EXPECT_EQ(run.data("replenish_result_sum"), c.sum) << c.name;
        EXPECT_EQ(run.data("replenish_result"), c.result) << c.name;
        // Checked only where the card reached the core: the two data nodes must come before the
        // date frame and the accounts.
        if (c.items != nullptr) {
            // The card number first, then the result: the page shows them in this order.
            const Cells order = run.children();
            ASSERT_GE(order.size(), 2u) << c.name;
            EXPECT_EQ(Cells(order.begin(), order.begin() + 2),
                      (Cells{"data:replenish_result_sum", "data:replenish_result"}))
                << c.name;
        }
        EXPECT_EQ(run.text("/WYN/db/accounts/accounts_list[@selected='1']"), c.selected) << c.name;
        // An empty selected text means no account may carry the selected attribute; any other
        // means exactly one does.
        EXPECT_EQ(run.count("/WYN/db/accounts/accounts_list[@selected]"), *c.selected ? 1 : 0);
        EXPECT_EQ(run.err, c.err) << c.name;
        // Whether the card was sent is read from the simulated core itself, not from the page.
        std::vector<std::string> pay = calls_of(core, -0x4205);
        if (c.items == nullptr) {
            EXPECT_TRUE(pay.empty()) << c.name;
        } else {
            ASSERT_EQ(pay.size(), 1u) << c.name;
            EXPECT_EQ(items_of(pay[0]), c.items) << c.name;
        }
        // When the link dropped, the accounts list call failed too, so the full list of three is
        // checked only in the other cases.
        if (std::string(c.err).find("Exeption") == std::string::npos) {
            EXPECT_EQ(run.count("/WYN/db/accounts/accounts_list"), 3) << c.name;
        }
    }
}

TEST_F(PaymentsTest, CardPaymentShowsTheSelectorsOfThePeriodOrOfNow) {
    SimCore core(scenario());
    ASSERT_EQ(core.start(), 0) << core.error();
    CommandRun march(core, "user_replenish", kMarch);
    // A full period gives the frame, both ends and then the accounts; no card data appears, since
    // no card was given.
    EXPECT_EQ(march.children(),
              (Cells{"dates", "data:cur_period_start", "data:cur_period_end", "accounts"}));
    EXPECT_EQ(march.data("cur_period_end"), Cells{"23:59:00 31/3/2008"});

    const time_t before = time(nullptr);
    // No query at all: the command fills both period ends with the current time.
    CommandRun now(core, "user_replenish");
    std::string expected;
    now.count("/WYN/db/dates");
    struct tm t = {};
    localtime_r(&before, &t);
    // No data_invisible: both ends are the current time.
    EXPECT_EQ(now.data("data_invisible"), Cells{"<none>"});
    EXPECT_EQ(now.data("cur_period_start"), now.data("cur_period_end"));
    // The expected year and hour come from localtime_r of the time taken just before the run.
    EXPECT_EQ(now.text("/WYN/db/dates/s_year[@selected]"), std::to_string(t.tm_year + 1900));
    EXPECT_EQ(now.text("/WYN/db/dates/s_hour[@selected]"), std::to_string(t.tm_hour));
}

TEST_F(PaymentsTest, CardPaymentAccountListFailures) {
    struct Case {
        const char* name;
        std::string fields;
        std::string faults;
        int accounts;
        const char* err;
    } cases[] = {
        {"no accounts", R"(, "accounts": [])", "{}", 0, "account_id:0\n"},
        {"the list breaks off after two ids", "",
         R"({"rpc_accounts_list": {"fault": "break_after", "k": 7}})", 2,
         "account_id:0\nExeption(22)received while selfcare accounts list query\n"},
        {"the list is refused", "", R"({"rpc_accounts_list": {"fault": "reject"}})", 0,
         "account_id:0\nExeption(13)received while selfcare accounts list query\n"},
    };
    for (const Case& c : cases) {
        SimCore core(scenario(c.fields, c.faults));
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_replenish");
        // Failures of the accounts list do not set the page's error mark; they show only in the
        // logged line.
        EXPECT_EQ(run.error(), "") << c.name;
        // The accounts node is written even when the list is empty or refused.
        EXPECT_EQ(run.count("/WYN/db/accounts"), 1) << c.name;
        // A list that breaks off keeps the ids read before it, two here.
        EXPECT_EQ(run.count("/WYN/db/accounts/accounts_list"), c.accounts) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }
}

TEST_F(PaymentsTest, InvoiceShowsTheRequisitesForAPositiveSum) {
    struct Case {
        const char* query;
        const char* psum;  // null: the template stays unchanged and the core is not called
    } cases[] = {
        {"sum=100.25", "100.25"},
        {"sum=1500", "1500"},
        {"sum=1234.5678", "1234.57"},
        {"sum=1000000", "1e+06"},
        {"sum=0", nullptr},
        {"sum=-5", nullptr},
        {"", nullptr},
        {"sum=abc", nullptr},
        {"sum=inf", nullptr},
        {"sum=nan", nullptr},
        {"sum=1e999", nullptr},
    };
    // 1234.5678 shows as "1234.57" and 1000000 as "1e+06"; zero, negative, empty, non-numeric,
    // infinite and NaN sums leave the page untouched.
    for (const Case& c : cases) {
        SimCore core(scenario());
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_invoice_show", c.query);
        EXPECT_EQ(run.template_file, "user_payments_invoice_show.xml");
        EXPECT_EQ(run.error(), "") << c.query;
        if (c.psum == nullptr) {
            // A refused sum writes nothing under db and makes no call.
            EXPECT_EQ(run.count("/WYN/db/node()"), 0) << c.query;
            EXPECT_TRUE(core.events("call").empty()) << c.query;
            continue;
        }
        // psum sits between basic_account and payment_recv, the order in which the command writes
        // the data.
        EXPECT_EQ(run.children(),
                  (Cells{"data:full_name", "data:actual_address", "data:juridical_address",
                         "data:basic_account", "data:psum", "data:payment_recv", "data:inn",
                         "data:bank_account", "data:bank_name", "data:bank_city", "data:bank_bic",
                         "data:bank_ks"}))
            << c.query;
        EXPECT_EQ(run.data("psum"), Cells{c.psum}) << c.query;
        EXPECT_EQ(run.data("full_name"), Cells{"Alice & Co"});
        EXPECT_EQ(run.data("juridical_address"), Cells{"<Office>"});
        EXPECT_EQ(run.data("basic_account"), Cells{"5001"});
        EXPECT_EQ(run.data("bank_ks"), Cells{"30101"});
        std::vector<std::string> calls = calls_of(core, -0x4022);
        ASSERT_EQ(calls.size(), 1u);
        // The requisites call carries no items: the sum does not reach the core.
        EXPECT_EQ(items_of(calls[0]), "[]");
    }
}

TEST_F(PaymentsTest, InvoiceFailureKeepsTheDataReadBefore) {
    SimCore core(scenario("", R"({"rpc_invoice_requisites": {"fault": "break_after", "k": 3}})"));
    ASSERT_EQ(core.start(), 0) << core.error();
    CommandRun run(core, "user_invoice_show", "sum=10");
    EXPECT_EQ(run.result, 0);
    // The break-off marks the page, and the three data written before it stay.
    EXPECT_EQ(run.error(), "ERROR");
    EXPECT_EQ(run.children(),
              (Cells{"data:full_name", "data:actual_address", "data:juridical_address"}));
    EXPECT_EQ(run.err, "");

    // The same core serves a second command; the call count staying at one shows user_invoice made
    // no call and wrote nothing.
    CommandRun invoice(core, "user_invoice", "sum=10");
    EXPECT_EQ(invoice.template_file, "user_payments_invoice.xml");
    EXPECT_EQ(invoice.result, 0);
    EXPECT_EQ(invoice.count("/WYN/db/node()"), 0);
    EXPECT_EQ(calls_of(core, -0x4022).size(), 1u);
}

// An answer that brought every item and did not end cleanly fails the page as one that broke
// off: its rows are dropped and the page marked; the card payment's accounts list, which marks
// nothing, writes its line and keeps the ids read; the invoice keeps the data read.
TEST_F(PaymentsTest, AnAnswerThatDoesNotEndCleanlyIsMarkedAsAFailure) {
    // Each row pairs a command with the one function whose answer ends uncleanly; count is what
    // that answer leaves under xpath.
    const struct {
        const char* command;
        std::string query;
        const char* function;
        const char* error;
        const char* xpath;  // what the answer leaves on the page
        int count;
        const char* err;
    } cases[] = {
        {"user_payments", kMarch, "rpc_payments_list", "ERROR", "/WYN/db/row", 0, ""},
        {"user_payments", kMarch, "rpc_payments_info", "ERROR", "/WYN/db/row", 0, ""},
        {"user_payments", kMarch, "rpc_tpayments_info", "ERROR",
         "/WYN/db/row[row_name='accounts_tpayment']", 0, ""},
        {"user_replenish", "", "rpc_accounts_list", "", "/WYN/db/accounts/accounts_list", 3,
         "account_id:0\nExeption(74)received while selfcare accounts list query\n"},
        {"user_invoice_show", "sum=100", "rpc_invoice_requisites", "ERROR", "/WYN/db/data", 12, ""},
    };
    for (const auto& c : cases) {
        // Every kind of unclean end in kUncleanEnds is tried for each function, each on a fresh
        // core.
        for (const UncleanEnd& end : kUncleanEnds) {
            SimCore core(scenario("", unclean_call(c.function, end)));
            ASSERT_EQ(core.start(), 0) << core.error();
            CommandRun run(core, c.command, c.query);
            // The function and the kind of end together name the failing case in each message.
            const std::string name = std::string(c.function) + ", " + end.what;
            EXPECT_EQ(run.result, 0) << name;
            EXPECT_EQ(run.error(), c.error) << name;
            // For user_replenish all three ids stay, and for user_invoice_show all twelve data,
            // since the failure comes only after every item was read.
            EXPECT_EQ(run.count(c.xpath), c.count) << name;
            EXPECT_EQ(run.err, c.err) << name;
        }
    }
}

}  // namespace
}  // namespace WYN
