// The pieces of webgate's card logins and registration that need no core: the PIN code's
// split and its log form, the registration's login, the cardwatch redirect; and what the
// registration's page data says when the simulated core fails it or refuses the card.
#include <gtest/gtest.h>

#include "cgi/testing/command_run.h"
#include "cgi/testing/unclean_ends.h"
#include "cgi/webconfig.h"
#include "cgi/webgate/aaa_card_login.h"
#include "cgi/webgate/aaa_registration.h"

namespace WYN {
namespace {

TEST(AaaCardLoginPinTest, TwelveCharactersSplitIntoUserAndPin) {
    const struct {
        std::string code;
        bool split;
        const char* user;
        const char* pin;
        const char* masked;
    } cases[] = {
        {"123456781234", true, "000001234", "56781234", "1234********"},
        {"ab&c<>\"'xyz9", true, "00000ab&c", "<>\"'xyz9", "ab&c********"},
        {"12345678123", false, "-", "-", "123********"},
        {"1234567812345", false, "-", "-", "12345********"},
        {"", false, "-", "-", ""},
        {"1234", false, "-", "-", "****"},
    };
    for (const auto& c : cases) {
        std::string user = "-", pin = "-";
        EXPECT_EQ(aaa_CardLoginPIN::split_code(c.code, user, pin), c.split) << c.code;
        EXPECT_EQ(user, c.user) << c.code;
        EXPECT_EQ(pin, c.pin) << c.code;
        EXPECT_EQ(aaa_CardLoginPIN::masked_code(c.code), c.masked) << c.code;
    }
}

TEST(AaaRegProceedTest, CardNumberReadsAsAtoiButNeverWrapsToAnotherCard) {
    const struct {
        const char* text;
        int value;  // not positive: nothing is registered
        const char* login;
    } cases[] = {
        {"42", 42, "000000042"},
        {"042", 42, "000000042"},
        {" 42abc", 42, "000000042"},
        {"+7", 7, "000000007"},
        {"2147483647", 2147483647, "2147483647"},
        {"-3", -3, "000000000"},
        {"abc", 0, "000000000"},
        {"", 0, "000000000"},
        {"0x10", 0, "000000000"},
        {"4294967338", 0, "000000000"},  // 2^32 + 42: atoi wraps it to 42
        {"2147483648", 0, "000000000"},
        {"-2147483649", 0, "000000000"},
        {"99999999999999999999999", 0, "000000000"},
    };
    for (const auto& c : cases) {
        const int n = aaa_Reg_Proceed::card_number_value(c.text);
        EXPECT_EQ(n, c.value) << c.text;
        EXPECT_EQ(aaa_Reg_Proceed::new_login(n), c.login) << c.text;
    }
}

TEST(AaaCardLoginTest, CardwatchLocationTakesTheUrlPrefixWhenSet) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(aaa_CardLogin::cardwatch_location("", "cardwatch", key),
              "cardwatch?skey=" + key + "&cmd=refresh");
    EXPECT_EQ(aaa_CardLogin::cardwatch_location("https://hs.example", "cw", key),
              "https://hs.example/cgi-bin/wyn5/cw?skey=" + key + "&cmd=refresh");
}

// A registration that the core failed (the web service login refused, the answer broken off
// or the call refused) is marked "core_fault"; a card that the core refused, or that cannot be
// sent, is not, and neither gets the new account's row.
TEST(AaaRegProceedTest, RunMarksACoreThatFailedButNotACardThatItRefused) {
    WebConfig::instance()->add("web_login", "webservice");
    WebConfig::instance()->add("web_password", "web-secret");
    const std::string web = R"({"web_account": {"login": "webservice", "password": "web-secret"},
                                "card_numbers": [{"login": "000000042", "secret": "s3cret",
                                                  "id": 4242}],
                                "faults": )";
    const std::string ask = "card_number=42&secret=";
    const struct {
        const char* what;
        const char* faults;
        std::string query;
        std::vector<std::string> children;  // below /WYN/db
    } cases[] = {
        {"login refused", R"({"reject_login": true})", ask + "s3cret", {"data:core_fault"}},
        {"answer cut before the id",
         R"({"calls": {"rpc_add_card_user": {"fault": "break_after", "k": 0}}})",
         ask + "s3cret",
         {"data:core_fault"}},
        {"call refused",
         R"({"calls": {"rpc_add_card_user": {"fault": "reject"}}})",
         ask + "s3cret",
         {"data:core_fault"}},
        {"card refused", "{}", ask + "wrong", {}},
        {"secret too long for one packet", "{}", ask + std::string(70000, 'x'), {}},
        {"made", "{}", ask + "s3cret", {"row"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimCore core(web + c.faults + "}");
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "registration_proceed", c.query, kCommandTemplate, false);
        ASSERT_TRUE(run.registered);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.children(), c.children);
        EXPECT_EQ(run.error(), "");
    }
}

// Answers that brought their items and then did not end cleanly. A new account whose user id
// came exists on the core: it is shown, and the unclean end goes to standard error. A card
// refused in such an answer is the core's failure: the registration is marked "core_fault",
// and the card login shows its form without the refusal's message.
TEST(AaaRegProceedTest, AnAnswerThatDoesNotEndCleanlyShowsOnlyANewAccount) {
    WebConfig::instance()->add("web_login", "webservice");
    WebConfig::instance()->add("web_password", "web-secret");
    const char kLoginForm[] = "<WYN><form name=\"login\"><field name=\"login\"/></form><db/></WYN>";
    const struct {
        const char* what;
        const char* command;
        const char* function;
        std::string query;
        const char* tmpl;
        std::vector<std::string> children;  // below /WYN/db
        const char* err;                    // a line of standard error
    } cases[] = {
        {"an account made",
         "registration_proceed",
         "rpc_add_card_user",
         "card_number=42&secret=s3cret",
         kCommandTemplate,
         {"row"},
         "User 000000042 with UID 4242 added\nThe answer that added user 000000042 did not end "
         "cleanly (74)\n"},
        {"a card refused",
         "registration_proceed",
         "rpc_add_card_user",
         "card_number=42&secret=wrong",
         kCommandTemplate,
         {"data:core_fault"},
         "Unable to add user 000000042: 0\nException when trying to autoadd user by card\n"},
        {"a card login refused",
         "card_login",
         "rpc_card_authorize",
         "cmd=card_login&login=card1&password=wrong",
         kLoginForm,
         {},
         ""},
    };
    for (const auto& c : cases) {
        for (const UncleanEnd& end : kUncleanEnds) {
            SCOPED_TRACE(std::string(c.what) + ", " + end.what);
            SimCore core(R"({"web_account": {"login": "webservice", "password": "web-secret"},
                             "cards": [{"user": "card1", "password": "card1-pw"}],
                             "card_numbers": [{"login": "000000042", "secret": "s3cret",
                                               "id": 4242}],
                             "faults": {"calls": )" +
                         unclean_call(c.function, end) + "}}");
            ASSERT_EQ(core.start(), 0) << core.error();
            CommandRun run(core, c.command, c.query, c.tmpl, false);
            ASSERT_TRUE(run.registered);
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(run.children(), c.children);
            EXPECT_EQ(run.error(), "");
            // No refusal's message below the login field.
            EXPECT_EQ(run.count("//field/data[var='login_message']"), 0);
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
    }
}

}  // namespace
}  // namespace WYN
