// webgate's card logins and registration as CGI processes against the simulated core: the
// exact Location lines and page data, the diagnostic lines, the items the core received, and
// that every web service session they opened was terminated and never reached a page.
#include <gtest/gtest.h>

#include <algorithm>

#include "cgi/testing/unclean_ends.h"
#include "tests/cards/card_programs.h"
#include "tests/support/full_listener.h"
#include "tests/support/hostile_tls_core.h"

namespace WYN {
namespace {

class WebgateCardTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        core_ = new SimCore(card_scenario());
        ASSERT_EQ(core_->start(), 0) << core_->error();
        programs_ = new CardPrograms(*core_);
    }
    static void TearDownTestSuite() {
        delete programs_;
        delete core_;
    }

    // The checks every request shares: status 0, each web service session terminated, no
    // page or log line carrying its key (the card login's Location carries the ended one).
    static void expect_sessions_ended(const CgiResult& r) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(programs_->all_terminated()) << r.out;
        for (const std::string& key : programs_->service_keys()) {
            EXPECT_EQ(CardPrograms::body_of(r.out).find(key), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
        }
    }

    static std::string location_of(const CgiResult& r) {
        const size_t at = r.out.find("\nLocation: ");
        if (at == std::string::npos) {
            return "";
        }
        return r.out.substr(at + 11, r.out.find('\n', at + 1) - at - 11);
    }

    static SimCore* core_;
    static CardPrograms* programs_;
};

SimCore* WebgateCardTest::core_ = nullptr;
CardPrograms* WebgateCardTest::programs_ = nullptr;

using P = CardPrograms;

TEST_F(WebgateCardTest, CardLoginSendsTheBrowserWithTheKeyToCardwatch) {
    const std::string portal = "http://portal.example/p?a=1&b=2";
    const struct {
        std::string query;
        std::vector<std::string> extra;
        std::string location;  // "{K}" stands for the key, "{T}" for the timestamp
        std::string err;       // a diagnostic line
    } cases[] = {
        {"cmd=card_login&login=card1&password=card1-pw", {}, "cardwatch?skey={K}&cmd=refresh", ""},
        {"cmd=card_login&login=card1&password=card1-pw",
         {"my_url = https://hs.example", "card_binary = cw"},
         "https://hs.example/cgi-bin/wyn5/cw?skey={K}&cmd=refresh",
         ""},
        {"cmd=card_login&login=card1&password=card1-pw&http_referer=" +
             std::string("http%3A%2F%2Fportal.example%2Fp%3Fa%3D1%26b%3D2"),
         {"src_redirect = yes"},
         "cardwatch?skey={K}&cmd=refresh&referer=http%3A%2F%2Fportal.example%2Fp%3Fa%3D1%26b%"
         "3D2&timestamp={T}",
         "redirecting hsp user to url:" + portal + "\n"},
        // A referer that carries another key reaches cardwatch as one value.
        {"cmd=card_login&login=card1&password=card1-pw&http_referer=http%3A%2F%2Fh%2F%3Fx%"
         "3D1%26skey%3Dffffffffffffffffffffffffffffffff",
         {"src_redirect = yes"},
         "cardwatch?skey={K}&cmd=refresh&referer=http%3A%2F%2Fh%2F%3Fx%3D1%26skey%"
         "3Dffffffffffffffffffffffffffffffff&timestamp={T}",
         "redirecting hsp user to url:http://h/?x=1&skey=*\n"},
        // Referers that do not count: the redirect carries an empty one.
        {"cmd=card_login&login=card1&password=card1-pw&http_referer=javascript:alert(1)",
         {"src_redirect = yes"},
         "cardwatch?skey={K}&cmd=refresh&referer=&timestamp={T}",
         "redirecting hsp user to url:\n"},
        {"cmd=card_login&login=card1&password=card1-pw&http_referer=http%3A%2F%2Fu%40evil%2F",
         {"src_redirect = yes"},
         "cardwatch?skey={K}&cmd=refresh&referer=&timestamp={T}",
         "redirecting hsp user to url:\n"},
        {"cmd=card_login&login=card1&password=card1-pw&http_referer=http%3A%2F%2Fh%2F%0D%"
         "0AX-Injected%3A%20yes",
         {"src_redirect = yes"},
         "cardwatch?skey={K}&cmd=refresh&referer=&timestamp={T}",
         "redirecting hsp user to url:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        CgiResult r = programs_->request("webgate", "POST", c.query, c.extra);
        expect_sessions_ended(r);
        ASSERT_EQ(programs_->service_keys().size(), 1u);
        const std::string key = programs_->service_keys()[0];
        std::string want = c.location;
        want.replace(want.find("{K}"), 3, key);
        const std::string got = location_of(r);
        const size_t t = want.find("{T}");
        if (t != std::string::npos) {
            // The login's own time, in decimal.
            ASSERT_GT(got.size(), t) << got;
            const std::string ts = got.substr(t);
            EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos) << got;
            EXPECT_LE(std::llabs(std::atoll(ts.c_str()) - static_cast<long long>(time(nullptr))),
                      60);
            want.replace(t, 3, ts);
        }
        EXPECT_EQ(r.out, std::string(kHtmlHead) + "Location: " + want + "\n\n");
        EXPECT_EQ(r.out.find("X-Injected"), r.out.find("X-Injected%")) << r.out;
        EXPECT_EQ(programs_->call_items(0x4305),
                  std::vector<std::string>{P::items({P::I(kClientIpWord), P::S(key), P::S("card1"),
                                                     P::S(""), P::S("card1-pw")})});
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("card1-pw"), std::string::npos) << r.err;
    }
}

TEST_F(WebgateCardTest, CardLoginShowsTheFormWhenTheCardIsRefusedOrNotAsked) {
    const std::string ref = P::data("http_referer", "");
    const std::string portal = P::data("http_referer", "http://portal.example/");
    const struct {
        std::string query;
        std::vector<std::string> extra;
        std::string body;
        std::vector<std::string> err;  // diagnostic lines, in order
        bool called;                   // the core was asked about the card
    } cases[] = {
        {"cmd=card_login&login=card1&password=wrong&http_referer=http%3A%2F%2Fportal.example%2F",
         {},
         P::page(portal + P::data("login_message", "13"), ""),
         {"Card user:card1not authorized. result:13\n", "login_message variable defined ... \n"},
         true},
        {"cmd=card_login&login=c%0Ad1&password=x",
         {},
         P::page(ref + P::data("login_message", "13"), ""),
         {"Card user:c\\x0ad1not authorized. result:13\n"},
         true},
        {"cmd=card_login", {}, P::page(ref, ""), {}, false},
        {"cmd=card_login&login=a%26b&password=x&http_referer=javascript:x",
         {"web_password = wrong"},
         P::page(ref, ""),
         {},
         false},
        // Without cmd (the default command set to card_login): the login as the value.
        {"login=a%3Cb&password=card1-pw",
         {"aaa_default_cmd = card_login"},
         P::page(ref + "<value>a&lt;b</value>", ""),
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        CgiResult r = programs_->request("webgate", "POST", c.query, c.extra);
        expect_sessions_ended(r);
        EXPECT_EQ(r.out.substr(0, sizeof kPageHead), std::string(kPageHead) + "\n");
        EXPECT_EQ(P::body_of(r.out), c.body);
        size_t at = 0;
        for (const std::string& line : c.err) {
            at = r.err.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << r.err;
        }
        EXPECT_EQ(programs_->call_items(0x4305).size(), c.called ? 1u : 0u);
        if (c.extra.empty() && !c.called) {
            EXPECT_TRUE(programs_->events("connect").empty()) << "the core was contacted";
        }
    }
}

TEST_F(WebgateCardTest, PinLoginSplitsTheCodeAndKeepsThePinOutOfTheLog) {
    const std::string ref = P::data("http_referer", "");
    const struct {
        std::string query;
        std::vector<std::string> extra;
        std::string location;  // "{K}" stands for the key; "" when the form is shown
        std::string body;      // the form's page when no Location
        std::string err;
        std::vector<std::string> call;  // user and PIN sent, empty for no call
    } cases[] = {
        {"cmd=card_login_pin&login=123456781234",
         {},
         "cardwatch?skey={K}&cmd=refresh&user=000001234",
         "",
         "",
         {"000001234", "56781234"}},
        {"cmd=card_login_pin&login=123456781234&http_referer=http%3A%2F%2Fportal.example%2F",
         {"card_binary = /cgi/cw"},
         "/cgi/cw?skey={K}&cmd=refresh&user=000001234",
         "",
         "",
         {"000001234", "56781234"}},
        // The user goes on to cardwatch encoded: "&" or "=" in it would start another field.
        {"cmd=card_login_pin&login=a%26b%3D56781234",
         {},
         "cardwatch?skey={K}&cmd=refresh&user=00000a%26b%3D",
         "",
         "",
         {"00000a&b=", "56781234"}},
        {"cmd=card_login_pin&login=123400000000",
         {},
         "",
         P::page(ref, ""),
         "Failed to authorize user 1234******** error: 13\n",
         {"000001234", "00000000"}},
        {"cmd=card_login_pin&login=12345678123",
         {},
         "",
         P::page(ref + "<value>12345678123</value>", ""),
         "",
         {}},
        {"login=123456781234",
         {"aaa_default_cmd = card_login_pin"},
         "",
         P::page(ref + "<value>123456781234</value>", ""),
         "",
         {}},
        // A referer that does not count: the cardwatch redirect.
        {"cmd=card_login_pin&login=123456781234&http_referer=javascript:alert(1)",
         {"src_redirect = yes"},
         "cardwatch?skey={K}&cmd=refresh&user=000001234",
         "",
         "",
         {"000001234", "56781234"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        CgiResult r = programs_->request("webgate", "POST", c.query, c.extra);
        expect_sessions_ended(r);
        const std::vector<std::string> keys = programs_->service_keys();
        if (c.location.empty()) {
            EXPECT_EQ(r.out.substr(0, sizeof kPageHead), std::string(kPageHead) + "\n");
            EXPECT_EQ(P::body_of(r.out), c.body);
        } else {
            ASSERT_EQ(keys.size(), 1u);
            std::string want = c.location;
            want.replace(want.find("{K}"), 3, keys[0]);
            EXPECT_EQ(r.out, std::string(kHtmlHead) + "Location: " + want + "\n\n");
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("5678"), std::string::npos) << r.err;
        if (c.call.empty()) {
            EXPECT_TRUE(programs_->call_items(0x4305).empty());
        } else {
            ASSERT_EQ(keys.size(), 1u);
            EXPECT_EQ(
                programs_->call_items(0x4305),
                std::vector<std::string>{P::items({P::I(kClientIpWord), P::S(keys[0]),
                                                   P::S(c.call[0]), P::S(""), P::S(c.call[1])})});
        }
    }
}

TEST_F(WebgateCardTest, PinLoginReturnsToAnHttpRefererWhenAsked) {
    CgiResult r = programs_->request(
        "webgate", "POST",
        "cmd=card_login_pin&login=123456781234&http_referer=http%3A%2F%2Fportal.example%2Fp%3Fa%"
        "3D1%26b%3D2",
        {"src_redirect = 1"});
    expect_sessions_ended(r);
    EXPECT_EQ(r.out, std::string(kHtmlHead) + "Location: http://portal.example/p?a=1&b=2\n\n");
    EXPECT_NE(r.err.find("hsp url:http://portal.example/p?a=1&b=2\n"), std::string::npos) << r.err;
}

TEST_F(WebgateCardTest, ARefererMadeOfTheOwnUrlCarriesNoSecretAndLeadsNotBackToALogin) {
    const struct {
        std::string query;  // sent by GET, so that it is also the request's own URL
        std::vector<std::string> extra;
        std::string location;  // "{K}": the key, "{T}": the timestamp; "" when the form is shown
        std::string body;
    } cases[] = {
        // Back to the login itself would log in again at every refresh of cardwatch's page.
        {"cmd=card_login&login=card1&password=card1-pw&redirect=1",
         {"src_redirect = yes"},
         "cardwatch?skey={K}&cmd=refresh&referer=&timestamp={T}",
         ""},
        {"cmd=card_login_pin&login=123456781234&redirect=1",
         {"src_redirect = yes"},
         "cardwatch?skey={K}&cmd=refresh&user=000001234",
         ""},
        // Another page of webgate: the referer, without the password.
        {"login=card1&password=card1-pw&redirect=1",
         {"aaa_default_cmd = card_login"},
         "",
         P::page(
             P::data("http_referer", "http://127.0.0.1:8080/webgate?login=card1&amp;redirect=1") +
                 "<value>card1</value>",
             "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        CgiResult r = programs_->request("webgate", "GET", c.query, c.extra);
        expect_sessions_ended(r);
        EXPECT_EQ(r.out.find("card1-pw"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("56781234"), std::string::npos) << r.out;
        if (c.location.empty()) {
            EXPECT_EQ(r.out, std::string(kPageHead) + "\n" + c.body + "\n");
            continue;
        }
        ASSERT_EQ(programs_->service_keys().size(), 1u);
        std::string want = c.location;
        want.replace(want.find("{K}"), 3, programs_->service_keys()[0]);
        const std::string got = location_of(r);
        const size_t t = want.find("{T}");
        if (t != std::string::npos) {
            want.replace(t, 3, got.size() > t ? got.substr(t) : "");
            EXPECT_EQ(got.substr(t).find_first_not_of("0123456789"), std::string::npos) << got;
        }
        EXPECT_EQ(r.out, std::string(kHtmlHead) + "Location: " + want + "\n\n");
    }
}

// A value that one parameter packet cannot carry is refused before the call is made; the web
// service session still ends with the terminate kind.
TEST_F(WebgateCardTest, ValuesTooLongForOnePacketAreRefusedBeforeTheCall) {
    const std::string big(65480, 'x');
    const std::string refused =
        P::page(P::data("http_referer", "") + P::data("login_message", "13"), "");
    const struct {
        std::string query;
        std::string body;
    } cases[] = {
        {"cmd=card_login&login=" + big + "&password=card1-pw", refused},
        {"cmd=card_login&login=card1&password=" + big, refused},
        {"cmd=registration_proceed&card_number=42&secret=" + std::string(70000, 'x'),
         P::page("", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.substr(0, 40));
        CgiResult r = programs_->request("webgate", "POST", c.query);
        expect_sessions_ended(r);
        EXPECT_EQ(programs_->service_keys().size(), 1u);
        EXPECT_EQ(r.out, std::string(kPageHead) + "\n" + c.body + "\n");
        EXPECT_EQ(r.err.find("Exception"), std::string::npos) << r.err;
        EXPECT_TRUE(programs_->events("call").empty());
        EXPECT_TRUE(programs_->events("error").empty()) << programs_->events("error")[0];
    }
}

TEST_F(WebgateCardTest, RegistrationShowsTheNewLoginOnlyWhenTheCoreAddedIt) {
    const std::string added =
        "<row><row_name>new_info</row_name><row_params><param_name>new_login</param_name>"
        "<param_value>000000042</param_value></row_params><row_params><param_name>"
        "new_password</param_name><param_value>s3cret</param_value></row_params></row>";
    const struct {
        std::string query;
        std::string db;
        std::string err;
        bool called;
    } cases[] = {
        {"cmd=registration_proceed&card_number=42&secret=s3cret", added,
         "User 000000042 with UID 4242 added\n", true},
        {"cmd=registration_proceed&card_number=042&secret=s3cret", added,
         "User 000000042 with UID 4242 added\n", true},
        {"cmd=registration_proceed&card_number=42&secret=wrong", "",
         "Unable to add user 000000042: 0\n", true},
        {"cmd=registration_proceed&card_number=-3&secret=s3cret", "", "", false},
        {"cmd=registration_proceed&card_number=abc&secret=s3cret", "", "", false},
        {"cmd=registration_proceed&card_number=0x10&secret=s3cret", "", "", false},
        // 2^32 + 42: read as int it would wrap to card 42.
        {"cmd=registration_proceed&card_number=4294967338&secret=s3cret", "", "", false},
        {"cmd=registration&card_number=42&secret=s3cret", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        CgiResult r = programs_->request("webgate", "POST", c.query);
        expect_sessions_ended(r);
        EXPECT_EQ(r.out.substr(0, sizeof kPageHead), std::string(kPageHead) + "\n");
        const std::string body = P::body_of(r.out);
        if (c.query.find("cmd=registration&") == 0) {
            // The form itself has no /WYN/db.
            EXPECT_EQ(body, P::page("", ""));
        } else {
            EXPECT_EQ(body, P::page("", c.db));
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.called) {
            const std::string secret = c.query.substr(c.query.rfind('=') + 1);
            EXPECT_EQ(programs_->call_items(0x1005),
                      std::vector<std::string>{P::items({P::S("000000042"), P::S(secret)})});
        } else {
            EXPECT_TRUE(programs_->events("connect").empty()) << "the core was contacted";
        }
    }
}

// Why a card login's web service session may still be open on the core, as its line says.
const char kHungUp[] = "the core hung up";
const char kBytesLeft[] = "bytes were left after the answer";
const char kRefused[] = "a refused renegotiation";
const char kLinkFailed[] = "the link to the core had failed";

// Whether the card's call went whole to the core, which logs a call once its parameters have
// come (else as incomplete).
bool card_call_went_whole(const CardPrograms& programs) {
    const std::vector<std::string> calls = programs.events("call");
    return std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
        return SimCore::has(call, "function", 0x4305) && !SimCore::has(call, "incomplete", "true");
    });
}

// The line a card login leaves when its web service session may still be open on the core.
std::string not_ended_line(const char* why) {
    return std::string(
               "The web service session of the card login may still be open on the core: ") +
           why + "\n";
}

TEST(WebgateCardFaultTest, AFailedCallShowsTheFormAndStillEndsTheServiceSession) {
    SimCore core(card_scenario(R"({"rpc_card_authorize": {"fault": "wrong_size", "k": 0},
                                   "rpc_add_card_user": {"fault": "wrong_size", "k": 0}})"));
    ASSERT_EQ(core.start(), 0) << core.error();
    CardPrograms programs(core);
    const struct {
        std::string query;
        std::string body;
        std::string err;
    } cases[] = {
        {"cmd=card_login&login=card1&password=card1-pw", P::page(P::data("http_referer", ""), ""),
         ""},
        {"cmd=card_login_pin&login=123456781234", P::page(P::data("http_referer", ""), ""), ""},
        {"cmd=registration_proceed&card_number=42&secret=s3cret", P::page("", P::core_fault()),
         "Exception when trying to autoadd user by card\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        CgiResult r = programs.request("webgate", "POST", c.query);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(kPageHead) + "\n" + c.body + "\n");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(programs.service_keys().size(), 1u);
        EXPECT_TRUE(programs.all_terminated());
    }
}

TEST(WebgateCardFaultTest, AnAnswerThatDoesNotEndCleanlyIsAFailedLoginWhoseKeyGoesNowhere) {
    // The result 0 comes, the answer's end does not: the core hangs up, which leaves the web
    // service session open on it, or says nothing more, so that the wait runs out, or ends the
    // answer with a packet that is not rc_data. Or the whole answer comes and the core hangs up
    // with it: the terminate then reaches nobody and the session stays open on the core.
    const struct {
        std::string fault;
        bool ended;   // the web service session could still be terminated
        bool stalls;  // the wait for the answer's end runs out (1 s here)
    } faults[] = {
        {R"({"fault": "break_after", "k": 1})", false, false},
        // One rc_data packet that holds the int 0 and no attr_end.
        {R"({"fault": "raw", "hex": ["c823000c0500000800000000"]})", true, true},
        // That packet, then attr_end in a packet of code 0.
        {R"({"fault": "raw", "hex": ["c823000c0500000800000000", "0023000c0400000800000000"]})",
         true, false},
        // The close arrives with the answer's last segment, before the terminate is sent.
        {R"({"fault": "close_after_answer"})", false, false},
        // The same with a stray byte between the answer and the close: the hang-up waits
        // behind it, and the link is out of step.
        {R"({"fault": "stray_after_answer"})", false, false},
    };
    for (const auto& f : faults) {
        SimCore core(card_scenario(R"({"rpc_card_authorize": )" + f.fault + "}"));
        ASSERT_EQ(core.start(), 0) << core.error();
        CardPrograms programs(core);
        if (f.stalls) {
            programs.set_env("WYN_CORE_ANSWER_TIMEOUT", "1");
        }
        for (const char* query : {"cmd=card_login&login=card1&password=card1-pw",
                                  "cmd=card_login_pin&login=123456781234"}) {
            SCOPED_TRACE(f.fault + " " + query);
            CgiResult r = programs.request("webgate", "POST", query);
            EXPECT_EQ(r.status, 0);
            // The form, as for a call that failed: no Location, no message.
            EXPECT_EQ(r.out, std::string(kPageHead) + "\n" +
                                 P::page(P::data("http_referer", ""), "") + "\n");
            if (f.stalls && !card_call_went_whole(programs)) {
                // On a busy machine the second can run out before the card's call has gone whole
                // to the core, in the web service login or in the call's acknowledgment: the
                // form is all there is to see then.
                continue;
            }
            EXPECT_EQ(programs.call_items(0x4305).size(), 1u);
            ASSERT_EQ(programs.service_keys().size(), 1u);
            EXPECT_EQ(r.out.find(programs.service_keys()[0]), std::string::npos);
            EXPECT_EQ(programs.all_terminated(), f.ended);
            // Standard error says why a session was not ended, without its key.
            EXPECT_EQ(r.err.find(not_ended_line(kHungUp)) != std::string::npos, !f.ended) << r.err;
            EXPECT_EQ(r.err.find(programs.service_keys()[0]), std::string::npos) << r.err;
        }
    }
}

TEST(WebgateCardFaultTest, AnAnswerThatStallsShowsTheFormAfterOneWait) {
    // Three bytes of the answer's header, then nothing, or an answer of some 220 bytes a byte
    // every 15 ms, each sooner than a 50 ms poll: the wait ends after 1 s here.
    const std::string long_answer =
        R"({"rpc_card_authorize": {"answer": [{"int": 0}, {"string": ")" + std::string(200, 'x') +
        R"("}]}})";
    for (const char* fault :
         {R"({"fault": "raw", "hex": ["c82300"]})", R"({"fault": "trickle", "ms": 15})"}) {
        SimCore core(card_scenario(std::string(R"({"rpc_card_authorize": )") + fault + "}", "",
                                   long_answer));
        ASSERT_EQ(core.start(), 0) << core.error();
        CardPrograms programs(core);
        programs.set_env("WYN_CORE_ANSWER_TIMEOUT", "1");
        for (const char* query : {"cmd=card_login&login=card1&password=card1-pw",
                                  "cmd=card_login_pin&login=123456781234"}) {
            SCOPED_TRACE(std::string(fault) + " " + query);
            CgiResult r = programs.request("webgate", "POST", query);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, std::string(kPageHead) + "\n" +
                                 P::page(P::data("http_referer", ""), "") + "\n");
            if (!card_call_went_whole(programs)) {
                // On a busy machine the second can run out before the card's call has gone whole
                // to the core, in the web service login or in the call's acknowledgment: the
                // form is all there is to see then.
                continue;
            }
            EXPECT_EQ(programs.call_items(0x4305).size(), 1u);
            EXPECT_EQ(programs.service_keys().size(), 1u);
            EXPECT_TRUE(programs.all_terminated());
        }
    }
}

// The card login's request to a hostile core over TLS: the web service account logs in there,
// and the simulated core stands unused for the card programs' settings. A core that lets the
// login end by itself gets the bound as served (15 s), which no busy machine uses up, and an
// alarm well beyond it; one that only the request's bound ends gets that bound (2 s here) and
// an alarm of 10 s.
HostileTlsCore::Options hostile_tls_options(HostileTlsCore::Mode mode, int ssl_type,
                                            int function = 0x4305, const char* answer = "0") {
    HostileTlsCore::Options o =
        HostileTlsCore::Options::at(mode, ssl_type, function, {{'i', answer}});
    o.cert = DEXO_TEST_TLS_DIR "/core-cert.pem";
    o.key = DEXO_TEST_TLS_DIR "/core-key.pem";
    return o;
}

const char kCardLogin[] = "cmd=card_login&login=card1&password=card1-pw";
const char kPinLogin[] = "cmd=card_login_pin&login=123456781234";

const char kRequestBound[] = "2";

CgiResult card_login_at(const HostileTlsCore& hostile, SimCore& unused,
                        const std::string& query = kCardLogin, const char* bound = nullptr) {
    CardPrograms programs(unused);
    if (bound != nullptr) {
        programs.set_env("WYN_CORE_ANSWER_TIMEOUT", bound);
    }
    programs.set_env("SSL_CERT_FILE", DEXO_TEST_TLS_DIR "/ca.pem");
    programs.set_alarm(bound != nullptr ? 10 : 60);
    return programs.request(
        "webgate", "POST", query,
        {"core_host = localhost", "core_port = " + std::to_string(hostile.port())});
}

TEST(WebgateCardFaultTest, AFailedCardLoginSaysWhyItsServiceSessionMayStillBeOpen) {
    // Both card logins end the web service session also where the card or PIN was refused and
    // where the answer broke off before the result. The core hangs up with the answer or inside
    // it, so the end fails, and standard error says why; or the answer's first packet says it is
    // 3 bytes long, less than its own header, so the stream goes bad while the core stays: the
    // close then sees nothing, and the line names the link. The line never carries the key or
    // the card's password or PIN.
    const std::string ref = P::data("http_referer", "");
    const char kWrongCard[] = "cmd=card_login&login=card1&password=bad-pw-9";
    const char kWrongPin[] = "cmd=card_login_pin&login=123498765432";
    const char kThenHangUp[] = R"({"fault": "close_after_answer"})";
    const char kBrokenBehind[] = R"({"fault": "break_after", "k": 1})";
    const char kBrokenBefore[] = R"({"fault": "break_after", "k": 0})";
    const char kShortHeader[] = R"({"fault": "raw", "hex": ["c8230003"]})";
    const std::string card_refused = "Card user:card1not authorized. result:13\n";
    const std::string pin_refused = "Failed to authorize user 1234******** error: 13\n";
    const struct {
        const char* what;
        const char* fault;  // rpc_card_authorize's
        const char* query;
        const char* secret;  // the password or PIN sent
        std::string body;
        std::string refusal;  // the refusal's own line before it, if any
        const char* why;
    } cases[] = {
        {"a refused card, then the hang-up", kThenHangUp, kWrongCard, "bad-pw-9",
         P::page(ref + P::data("login_message", "13"), ""), card_refused, kHungUp},
        // A refusal in an answer that did not end is the core's failure: no message.
        {"a refused card in an answer broken off", kBrokenBehind, kWrongCard, "bad-pw-9",
         P::page(ref, ""), "", kHungUp},
        {"a card whose answer broke off before the result", kBrokenBefore, kCardLogin, "card1-pw",
         P::page(ref, ""), "", kHungUp},
        {"a card answered by a header too short", kShortHeader, kCardLogin, "card1-pw",
         P::page(ref, ""), "", kLinkFailed},
        {"a refused PIN, then the hang-up", kThenHangUp, kWrongPin, "98765432", P::page(ref, ""),
         pin_refused, kHungUp},
        {"a refused PIN in an answer broken off", kBrokenBehind, kWrongPin, "98765432",
         P::page(ref, ""), pin_refused, kHungUp},
        {"a PIN whose answer broke off before the result", kBrokenBefore, kPinLogin, "56781234",
         P::page(ref, ""), "", kHungUp},
        {"a PIN answered by a header too short", kShortHeader, kPinLogin, "56781234",
         P::page(ref, ""), "", kLinkFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimCore core(card_scenario(std::string(R"({"rpc_card_authorize": )") + c.fault + "}"));
        ASSERT_EQ(core.start(), 0) << core.error();
        CardPrograms programs(core);
        CgiResult r = programs.request("webgate", "POST", c.query);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(kPageHead) + "\n" + c.body + "\n");
        EXPECT_EQ(programs.call_items(0x4305).size(), 1u);
        const size_t refused = r.err.find(c.refusal);
        EXPECT_NE(refused, std::string::npos) << r.err;
        EXPECT_NE(r.err.find(not_ended_line(c.why), refused), std::string::npos) << r.err;
        ASSERT_EQ(programs.service_keys().size(), 1u);
        EXPECT_EQ(r.err.find(programs.service_keys()[0]), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
        // Only the core that stayed could read the terminate.
        EXPECT_EQ(programs.all_terminated(), c.why == kLinkFailed);
    }
}

TEST(WebgateCardFaultTest, ACardLoginOverAHostileTlsLinkEndsWithinTheRequestsBound) {
    // A renegotiation asked just before the whole answer (TLS 1.2), which the client refuses,
    // so that the login goes on, but fails at its end, since an OpenSSL core drops the link on
    // the refusal; or KeyUpdate without end and never an answer (TLS 1.3), while
    // the core reads nothing, so that the client's own KeyUpdates fill the socket: the
    // request's bound (2 s here) ends the wait and the form comes again. Either way the login
    // ends long before the alarm and the core's own end (60 s).
    SimCore unused(card_scenario());
    ASSERT_EQ(unused.start(), 0) << unused.error();
    const struct {
        const char* what;
        HostileTlsCore::Mode mode;
        int ssl_type;
        const char* renegotiation;
        const char* bound;  // the request's bound, for a core that only it ends
    } cases[] = {
        {"renegotiation asked", HostileTlsCore::Mode::renegotiate, 2, "refused", nullptr},
        {"KeyUpdate flood", HostileTlsCore::Mode::key_update, 3, "none", kRequestBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostileTlsCore hostile(hostile_tls_options(c.mode, c.ssl_type));
        ASSERT_EQ(hostile.start(), 0) << hostile.error();
        CgiResult r = card_login_at(hostile, unused, kCardLogin, c.bound);
        EXPECT_EQ(r.status, 0) << "ended by the alarm\n" << r.err;
        EXPECT_EQ(r.out,
                  std::string(kPageHead) + "\n" + P::page(P::data("http_referer", ""), "") + "\n")
            << r.err;
        const HostileTlsCore::Outcome out = hostile.wait_outcome(10000);
        // On a busy machine the bound can end the login before the core's hostile step: the
        // form is the same either way.
        if (c.bound == nullptr) {
            EXPECT_TRUE(out.hostile);
        }
        EXPECT_STREQ(HostileTlsCore::name_of(out.renegotiation), c.renegotiation);
    }
}

TEST(WebgateCardFaultTest, ACardLoginWhoseAnswerHasMoreBehindItOverTlsSendsNoKey) {
    // The whole answer to the card comes, and in its segment TLS records behind it that leave
    // the link out of step: the records without data hide what follows them (data, the core's
    // close_notify), or a record has only partly arrived. The core then reads nothing and keeps
    // the link until the client goes, so that only the client's own look at the link can fail
    // the login: a reset would show as a hang-up to a check that came late. The web service
    // session's terminate may reach nobody: the form.
    SimCore unused(card_scenario());
    ASSERT_EQ(unused.start(), 0) << unused.error();
    using B = HostileTlsCore::Behind;
    const struct {
        const char* what;
        int ssl_type;
        std::vector<B> behind;
        const char* why;  // what the line on standard error says
    } cases[] = {
        {"tls 1.3, a key update, close_notify", 3, {B::key_update, B::close_notify}, kHungUp},
        {"tls 1.3, a key update asked for, close_notify",
         3,
         {B::key_update_requested, B::close_notify},
         kHungUp},
        {"tls 1.3, a ticket, close_notify", 3, {B::ticket, B::close_notify}, kHungUp},
        {"tls 1.3, a ticket, a data byte", 3, {B::ticket, B::byte}, kBytesLeft},
        {"type 2, a refused renegotiation, close_notify",
         2,
         {B::hello_request, B::close_notify},
         kRefused},
        {"type 3 at tls 1.2, a refused renegotiation, close_notify",
         3,
         {B::hello_request, B::close_notify},
         kRefused},
        {"type 1, part of a record header", 1, {B::header_part}, kBytesLeft},
        {"type 2, part of a record header", 2, {B::header_part}, kBytesLeft},
        {"type 3, part of a record header", 3, {B::header_part}, kBytesLeft},
        {"type 1, a header and 10 of its 32 bytes", 1, {B::record_part}, kBytesLeft},
        {"type 2, a header and 10 of its 32 bytes", 2, {B::record_part}, kBytesLeft},
        {"type 3, a header and 10 of its 32 bytes", 3, {B::record_part}, kBytesLeft},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostileTlsCore::Options o =
            hostile_tls_options(HostileTlsCore::Mode::behind_answer, c.ssl_type);
        o.behind = c.behind;
        o.stays = true;
        HostileTlsCore hostile(o);
        ASSERT_EQ(hostile.start(), 0) << hostile.error();
        CgiResult r = card_login_at(hostile, unused);
        EXPECT_EQ(r.status, 0) << "ended by the alarm\n" << r.err;
        EXPECT_EQ(r.out,
                  std::string(kPageHead) + "\n" + P::page(P::data("http_referer", ""), "") + "\n")
            << r.err;
        EXPECT_NE(r.err.find(not_ended_line(c.why)), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("card1-pw"), std::string::npos) << r.err;
        EXPECT_TRUE(hostile.wait_outcome(10000).hostile);
        hostile.stop();
        EXPECT_EQ(hostile.error(), "");
    }
}

// The core asks for a renegotiation (TLS 1.2: types 1 and 2, and type 3 held to TLS 1.2) just
// before the whole answer or in its segment behind it, then reads on as a core waiting for the
// terminate. The client refuses it, which an OpenSSL core takes as fatal: it drops the link and
// never reads the terminate, so the web service session stays open on it. Both card logins show
// the form, send no key anywhere and say why on standard error. A registration shows the new
// account, which the core has made, and names the unclean end.
TEST(WebgateCardFaultTest, ARefusedRenegotiationFailsTheCardLoginsEnd) {
    SimCore unused(card_scenario());
    ASSERT_EQ(unused.start(), 0) << unused.error();
    using B = HostileTlsCore::Behind;
    for (const int ssl_type : {1, 2, 3}) {
        for (const bool before : {true, false}) {
            for (const char* query : {kCardLogin, kPinLogin}) {
                SCOPED_TRACE(std::to_string(ssl_type) + (before ? ", before " : ", behind ") +
                             query);
                HostileTlsCore::Options o =
                    hostile_tls_options(HostileTlsCore::Mode::behind_answer, ssl_type);
                (before ? o.before : o.behind) = {B::hello_request};
                o.reads_on = true;
                HostileTlsCore hostile(o);
                ASSERT_EQ(hostile.start(), 0) << hostile.error();
                CgiResult r = card_login_at(hostile, unused, query);
                EXPECT_EQ(r.status, 0) << "ended by the alarm\n" << r.err;
                EXPECT_EQ(r.out, std::string(kPageHead) + "\n" +
                                     P::page(P::data("http_referer", ""), "") + "\n")
                    << r.err;
                EXPECT_NE(r.err.find(not_ended_line(kRefused)), std::string::npos) << r.err;
                const HostileTlsCore::Outcome out = hostile.wait_outcome(10000);
                EXPECT_TRUE(out.hostile);
                EXPECT_STREQ(HostileTlsCore::name_of(out.renegotiation), "refused");
                EXPECT_FALSE(out.terminated);
                hostile.stop();
                EXPECT_EQ(hostile.error(), "");
            }
        }
    }
    for (const int ssl_type : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(ssl_type) + ", registration");
        HostileTlsCore::Options o =
            hostile_tls_options(HostileTlsCore::Mode::behind_answer, ssl_type, 0x1005, "4242");
        o.behind = {B::hello_request};
        o.reads_on = true;
        HostileTlsCore hostile(o);
        ASSERT_EQ(hostile.start(), 0) << hostile.error();
        CgiResult r =
            card_login_at(hostile, unused, "cmd=registration_proceed&card_number=42&secret=s3cret");
        EXPECT_EQ(r.status, 0) << "ended by the alarm\n" << r.err;
        EXPECT_NE(r.out.find("<param_value>000000042</param_value>"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("The web service session may still be open on the core (32)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(hostile.wait_outcome(10000).terminated);
        hostile.stop();
        EXPECT_EQ(hostile.error(), "");
    }
}

// A TLS 1.3 core that asked for a key update before the answer and sends a record without data
// behind it is in step: the key update that the client sends during the check is its own. Both
// card logins send the browser on with the key, and the core reads the terminate.
TEST(WebgateCardFaultTest, ACoreInStepAfterAKeyUpdateItAskedForGetsTheKeySent) {
    SimCore unused(card_scenario());
    ASSERT_EQ(unused.start(), 0) << unused.error();
    using B = HostileTlsCore::Behind;
    for (const B behind : {B::key_update, B::ticket}) {
        for (const char* query : {kCardLogin, kPinLogin}) {
            SCOPED_TRACE(std::string(behind == B::ticket ? "a ticket, " : "a key update, ") +
                         query);
            HostileTlsCore::Options o = hostile_tls_options(HostileTlsCore::Mode::behind_answer, 3);
            o.before = {B::key_update_requested};
            o.behind = {behind};
            o.reads_on = true;
            HostileTlsCore hostile(o);
            ASSERT_EQ(hostile.start(), 0) << hostile.error();
            CgiResult r = card_login_at(hostile, unused, query);
            EXPECT_EQ(r.status, 0) << "ended by the alarm\n" << r.err;
            EXPECT_NE(r.out.find("\nLocation: cardwatch?skey="), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find("may still be open"), std::string::npos) << r.err;
            EXPECT_TRUE(hostile.wait_outcome(10000).terminated);
            hostile.stop();
            EXPECT_EQ(hostile.error(), "");
        }
    }
}

TEST(WebgateCardFaultTest, AnOpenOfTheLinkThatRunsOutShowsTheForm) {
    // A host that takes no connection, or a core that never answers the TLS handshake: the web
    // service login fails after 1 s here, and no card is asked for; the registration says the
    // service is not available.
    FullListener nobody;
    ASSERT_TRUE(nobody.ok());
    SimCore core(R"({"web_account": {"login": "webservice", "password": "web-secret"},
                     "ssl_type": 2, "faults": {"mute_at": "tls"}})");
    ASSERT_EQ(core.start(), 0) << core.error();
    CardPrograms programs(core);
    programs.set_env("WYN_CORE_ANSWER_TIMEOUT", "1");
    const struct {
        std::vector<std::string> extra;
        std::vector<std::string> lines;  // the line of the wait that ran out is one of them
    } opens[] = {
        {{"core_port = " + std::to_string(nobody.port())}, {"connect() timed out\n"}},
        // "no answer to the handshake"; or, on a busy machine, where the second can run out
        // before the handshake, "the bound ran out before the handshake" (in the set-up before
        // it), or the line of a wait of the open before it.
        {{}, {"ssl_connect() timed out: ", "receive() timed out: "}},
    };
    const struct {
        const char* query;
        std::string body;
    } cases[] = {
        {"cmd=card_login&login=card1&password=card1-pw", P::page(P::data("http_referer", ""), "")},
        {"cmd=card_login_pin&login=123456781234", P::page(P::data("http_referer", ""), "")},
        {"cmd=registration_proceed&card_number=42&secret=s3cret", P::page("", P::core_fault())},
    };
    for (const auto& o : opens) {
        for (const auto& c : cases) {
            SCOPED_TRACE(o.lines[0] + c.query);
            CgiResult r = programs.request("webgate", "POST", c.query, o.extra);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, std::string(kPageHead) + "\n" + c.body + "\n");
            EXPECT_TRUE(std::any_of(o.lines.begin(), o.lines.end(), [&r](const std::string& line) {
                return r.err.find(line) != std::string::npos;
            })) << r.err;
            EXPECT_TRUE(programs.events("call").empty());
        }
    }
}

// A registration that the core failed (down, the web service login refused or never
// answered, the answer cut short, never come or the call refused) carries the mark
// "core_fault"; a card that the core refused, or a number that is not one, does not.
TEST(WebgateCardFaultTest, RegistrationBlamesTheCardOnlyWhenTheCoreRefusedIt) {
    DeadPort down;
    ASSERT_NE(down.port(), 0);
    const std::string ask = "cmd=registration_proceed&card_number=42&secret=";
    const struct {
        const char* what;
        std::string scenario;
        std::vector<std::string> extra;  // settings lines
        bool stalls;                     // the wait for the core runs out (1 s here)
        std::string query;
        std::string db;
    } cases[] = {
        {"core down",
         card_scenario(),
         {"core_port = " + std::to_string(down.port())},
         false,
         ask + "s3cret",
         P::core_fault()},
        {"login refused",
         card_scenario("{}", R"("reject_login": true)"),
         {},
         false,
         ask + "s3cret",
         P::core_fault()},
        {"wrong web service password",
         card_scenario(),
         {"web_password = wrong"},
         false,
         ask + "s3cret",
         P::core_fault()},
        {"login never answered",
         card_scenario("{}", R"("mute_at": "init")"),
         {},
         true,
         ask + "s3cret",
         P::core_fault()},
        {"answer cut before the id",
         card_scenario(R"({"rpc_add_card_user": {"fault": "break_after", "k": 0}})"),
         {},
         false,
         ask + "s3cret",
         P::core_fault()},
        {"answer never come",
         card_scenario(R"({"rpc_add_card_user": {"fault": "never_answer"}})"),
         {},
         true,
         ask + "s3cret",
         P::core_fault()},
        {"call refused",
         card_scenario(R"({"rpc_add_card_user": {"fault": "reject"}})"),
         {},
         false,
         ask + "s3cret",
         P::core_fault()},
        {"card refused", card_scenario(), {}, false, ask + "wrong", ""},
        {"not a card number",
         card_scenario(),
         {},
         false,
         "cmd=registration_proceed&card_number=-3&secret=s3cret",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimCore core(c.scenario);
        ASSERT_EQ(core.start(), 0) << core.error();
        CardPrograms programs(core);
        if (c.stalls) {
            programs.set_env("WYN_CORE_ANSWER_TIMEOUT", "1");
        }
        CgiResult r = programs.request("webgate", "POST", c.query, c.extra);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(kPageHead) + "\n" + P::page("", c.db) + "\n");
    }
}

// The user id came, then the answer did not end cleanly: the account exists on the core, so
// the page shows it whole and standard error names the unclean end. A card refused in such an
// answer is the core's failure, and the page says the service is not available.
TEST(WebgateCardFaultTest, RegistrationWhoseAnswerDidNotEndShowsOnlyANewAccount) {
    const std::string added =
        "<row><row_name>new_info</row_name><row_params><param_name>new_login</param_name>"
        "<param_value>000000042</param_value></row_params><row_params><param_name>"
        "new_password</param_name><param_value>s3cret</param_value></row_params></row>";
    const struct {
        const char* secret;
        std::string db;
        const char* err;
    } cases[] = {
        {"s3cret", added, "The answer that added user 000000042 did not end cleanly (74)\n"},
        {"wrong", P::core_fault(), "Exception when trying to autoadd user by card\n"},
    };
    for (const UncleanEnd& end : kUncleanEnds) {
        SimCore core(card_scenario(unclean_call("rpc_add_card_user", end)));
        ASSERT_EQ(core.start(), 0) << core.error();
        CardPrograms programs(core);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(end.what) + ", " + c.secret);
            CgiResult r = programs.request(
                "webgate", "POST",
                std::string("cmd=registration_proceed&card_number=42&secret=") + c.secret);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, std::string(kPageHead) + "\n" + P::page("", c.db) + "\n");
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace WYN
