// cardwatch as a CGI process against the simulated core: the status page of a card session
// that webgate's card login opened, its redirect data, its failures, and the close. Every web
// service session that cardwatch opens is terminated and never reaches the page, which
// carries the card session's key from the request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "tests/cards/card_programs.h"
#include "tests/support/full_listener.h"
#include "tests/support/hostile_tls_core.h"

namespace WYN {
namespace {

using P = CardPrograms;

// The end of the close's redirect: the browser is asked to drop the pages it keeps of the site.
const char kClearCache[] = "Clear-Site-Data: \"cache\"\n\n";

// Where a short bound of the request ends a core's stall in the status answer, a busy machine
// can use it up before the status call has gone whole to the core (the core logs a call once
// its parameters have come): in the web service login or in the call's acknowledgment. The
// request then still ends with the page of the core's failure, with or without the error
// mark, and that is all there is to see; the case's other steps were not reached.
bool ended_before_the_status_call(const CardPrograms& programs, const CgiResult& r,
                                  const std::string& key) {
    for (const std::string& call : programs.events("call")) {
        if (SimCore::has(call, "function", 0x4305) && !SimCore::has(call, "incomplete", "true")) {
            return false;
        }
    }
    EXPECT_TRUE(
        r.out == std::string(kPageHead) + "\n" + P::page("", P::core_fault(), key, false) + "\n" ||
        r.out == std::string(kPageHead) + "\n" + P::page("", P::core_fault(), key, true) + "\n")
        << r.out;
    return true;
}

class CardwatchProgramTest : public ::testing::Test {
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

    // A card session opened by webgate's card login; its key.
    static std::string card_session(const std::string& user, const std::string& password) {
        CgiResult r = programs_->request("webgate", "POST",
                                         "cmd=card_login&login=" + user + "&password=" + password);
        const size_t at = r.out.find("Location: cardwatch?skey=");
        EXPECT_NE(at, std::string::npos) << r.out << r.err;
        return at == std::string::npos ? "" : r.out.substr(at + 25, 32);
    }

    static CgiResult cardwatch(const std::string& query,
                               const std::vector<std::string>& extra = {}) {
        CgiResult r = programs_->request("cardwatch", "GET", query, extra);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(programs_->all_terminated()) << query;
        for (const std::string& key : programs_->service_keys()) {
            EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
        }
        return r;
    }

    static std::string row(const std::vector<std::string>& values) {
        const char* const names[] = {"epoch",   "apoch", "duration", "left",
                                     "balance", "ip",    "message"};
        std::string out = "<row><row_name>card_list</row_name>";
        for (size_t i = 0; i < values.size(); ++i) {
            out += std::string("<row_params><param_name>") + names[i] +
                   "</param_name><param_value>" + values[i] + "</param_value></row_params>";
        }
        return out + "</row>";
    }

    static SimCore* core_;
    static CardPrograms* programs_;
};

SimCore* CardwatchProgramTest::core_ = nullptr;
CardPrograms* CardwatchProgramTest::programs_ = nullptr;

TEST_F(CardwatchProgramTest, StatusPageShowsTheCardSessionAndItsRedirectData) {
    const std::string key = card_session("card1", "card1-pw");
    ASSERT_EQ(key.size(), 32u);
    const std::string card1 = row({"22:13:20 14/11/2023", "23:22:05 14/11/2023", "02:05",
                                   " 1:06:40", "12.500", "10.20.30.40", "Success"});
    const std::string now = std::to_string(static_cast<long long>(time(nullptr)));
    const std::string old = std::to_string(static_cast<long long>(time(nullptr)) - 40);
    const std::string portal = "http://portal.example/p?a=1&b=2";
    const std::string yes = P::data("do_redirect", "yes");
    const struct {
        std::string query;
        std::string db;
        bool fresh;  // "settings do_redirect=yes" written
    } cases[] = {
        {"skey=" + key, card1 + P::data("referer", ""), false},
        {"cmd=refresh&skey=" + key + "&referer=http%3A%2F%2Fportal.example%2Fp%3Fa%3D1%26b%3D2" +
             "&timestamp=" + now,
         card1 + P::data("referer", "http://portal.example/p?a=1&amp;b=2") + yes, true},
        {"cmd=refresh&skey=" + key + "&referer=http%3A%2F%2Fportal.example%2F&timestamp=" + old,
         card1 + P::data("referer", "http://portal.example/"), false},
        // Referers that do not count are empty; the timestamp alone decides do_redirect.
        {"skey=" + key + "&referer=javascript:alert(1)&timestamp=" + now,
         card1 + P::data("referer", "") + yes, true},
        {"skey=" + key + "&referer=http%3A%2F%2Fu%3Ap%40evil%2F", card1 + P::data("referer", ""),
         false},
        {"skey=" + key + "&referer=http%3A%2F%2Fh%2F%0D%0ALocation%3A%20x",
         card1 + P::data("referer", ""), false},
        // Back to a card login would log in again.
        {"skey=" + key +
             "&referer=http%3A%2F%2Fh%2Fwebgate%3Fcmd%3Dcard_login%26login%3Dcard1%26password%" +
             "3Dcard1-pw&timestamp=" + now,
         card1 + P::data("referer", "") + yes, true},
        // Timestamps at the top of the range are later than now, without overflow.
        {"skey=" + key + "&timestamp=2147483647", card1 + P::data("referer", "") + yes, true},
        {"skey=" + key + "&timestamp=99999999999999999999", card1 + P::data("referer", "") + yes,
         true},
        {"skey=" + key + "&timestamp=-5", card1 + P::data("referer", ""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        CgiResult r = cardwatch(c.query);
        EXPECT_EQ(r.out, std::string(kPageHead) + "\n" + P::page("", c.db, key) + "\n");
        EXPECT_EQ(programs_->call_items(0x4305),
                  std::vector<std::string>{
                      P::items({P::I(kClientIpWord), P::S(key), P::S(""), P::S(""), P::S("")})});
        EXPECT_NE(r.err.find("timestamp:"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("settings do_redirect=yes\n") != std::string::npos, c.fresh) << r.err;
        EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
        ASSERT_EQ(programs_->service_keys().size(), 1u);
        EXPECT_NE(programs_->service_keys()[0], key);
    }
    // User and realm identify the card session too; the core gets them as sent.
    cardwatch("cmd=refresh&skey=" + key + "&user=000001234&realm=r%26x");
    EXPECT_EQ(programs_->call_items(0x4305),
              std::vector<std::string>{P::items(
                  {P::I(kClientIpWord), P::S(key), P::S("000001234"), P::S("r&x"), P::S("")})});
}

TEST_F(CardwatchProgramTest, StatusOfZeroTimesAndOfTimesFarApart) {
    const struct {
        const char* user;
        const char* password;
        std::string row;
    } cases[] = {
        {"000001234", "56781234",
         row({"...", "...", "28333333:20", "-28333333:-20", "0.000", "192.168.7.9",
              "Balance exceeded"})},
        {"wide", "wide-pw",
         row({"20:45:52 13/12/1901", "20:45:52 13/12/1901", "71582788:15", "-71582788:-15", "1.000",
              "1.2.3.4", "Session Closed"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        // The PIN card's session, opened through the card login form with its user and PIN.
        const std::string key = card_session(c.user, c.password);
        CgiResult r = cardwatch("skey=" + key);
        EXPECT_EQ(P::body_of(r.out), P::page("", c.row + P::data("referer", ""), key));
    }
}

TEST_F(CardwatchProgramTest, UnknownSessionOrRefusedServiceLoginAddsNoRow) {
    const std::string unknown = "ffffffffffffffffffffffffffffffff";
    const struct {
        std::string query;
        std::vector<std::string> extra;
        std::string body;
    } cases[] = {
        {"skey=" + unknown + "&referer=http%3A%2F%2Fh%2F&timestamp=" +
             std::to_string(static_cast<long long>(time(nullptr))),
         {},
         P::page("", "", unknown, true)},
        // No key in the request: 32 zeros on the page.
        {"cmd=refresh", {}, P::page("", "", kZeroKey, true)},
        {"skey=abc", {}, P::page("", "", kZeroKey, true)},
        // The web service account refused: the core failed the page, the key is not blamed.
        {"skey=" + unknown, {"web_password = wrong"}, P::page("", P::core_fault(), unknown, false)},
        // The fault page calls nothing and has no key to carry.
        {"cmd=fault&skey=" + unknown, {}, P::page("", "", kZeroKey, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        CgiResult r = cardwatch(c.query, c.extra);
        EXPECT_EQ(r.out, std::string(kPageHead) + "\n" + c.body + "\n");
        EXPECT_EQ(r.err.find("do_redirect"), std::string::npos) << r.err;
    }
}

TEST_F(CardwatchProgramTest, CloseEndsTheCardSessionAndReturnsToTheCardLogin) {
    const std::string key = card_session("card1", "card1-pw");
    CgiResult r = cardwatch("cmd=close&skey=" + key);
    EXPECT_EQ(r.out, std::string(kHtmlHead) + "Location: webgate?cmd=card_login\n" + kClearCache);
    EXPECT_EQ(
        programs_->call_items(0x4306),
        std::vector<std::string>{P::items({P::I(kClientIpWord), P::S(key), P::S(""), P::S("")})});
    EXPECT_EQ(programs_->service_keys().size(), 1u);
    // The card session is gone.
    r = cardwatch("skey=" + key);
    EXPECT_EQ(P::body_of(r.out), P::page("", "", key, true));

    // Without the web service account: no call, the same redirect.
    r = cardwatch("cmd=close&skey=" + key, {"aaa_binary = /cgi/wg", "web_password = wrong"});
    EXPECT_EQ(r.out, std::string(kHtmlHead) + "Location: /cgi/wg?cmd=card_login\n" + kClearCache);
    EXPECT_TRUE(programs_->call_items(0x4306).empty());
    // The template exists: nothing is logged about it.
    EXPECT_EQ(r.err.find("xmlParseFile"), std::string::npos) << r.err;
}

// A key, user or realm that one parameter packet cannot carry is not sent: the status is
// refused as for an unknown session and the close is not asked for; the web service session
// still ends with the terminate kind.
TEST_F(CardwatchProgramTest, ValuesTooLongForOnePacketAreRefusedBeforeTheCall) {
    const std::string big(70000, 'f');
    const std::string key(32, 'f');  // the page's key: the first 32 digits
    const struct {
        std::string query;
        std::string out;
    } cases[] = {
        {"skey=" + big, std::string(kPageHead) + "\n" + P::page("", "", key, true) + "\n"},
        {"skey=" + key + "&user=" + big,
         std::string(kPageHead) + "\n" + P::page("", "", key, true) + "\n"},
        {"cmd=close&skey=" + big,
         std::string(kHtmlHead) + "Location: webgate?cmd=card_login\n" + kClearCache},
        {"cmd=close&skey=" + key + "&realm=" + big,
         std::string(kHtmlHead) + "Location: webgate?cmd=card_login\n" + kClearCache},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.substr(0, 40));
        CgiResult r = cardwatch(c.query);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(programs_->service_keys().size(), 1u);
        EXPECT_TRUE(programs_->events("call").empty());
        EXPECT_TRUE(programs_->events("error").empty()) << programs_->events("error")[0];
    }
}

TEST_F(CardwatchProgramTest, EntryAnswersLogoutAndGraphWithoutASession) {
    CgiResult r = cardwatch("cmd=logout");
    EXPECT_EQ(r.out, std::string(kHtmlHead) + "Location: webgate\n\n");
    r = programs_->request("cardwatch", "GET", "cmd=graph");
    EXPECT_EQ(r.out, "Content-Type: image/png\r\n\r\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(programs_->events("connect").empty());
}

TEST(CardwatchFaultTest, AFailedCallMarksThePageAndStillEndsTheServiceSession) {
    // The fourth item of the status answer (the end) comes one byte short: its get throws.
    SimCore core(card_scenario(R"({"rpc_card_authorize": {"fault": "wrong_size", "k": 3}})"));
    ASSERT_EQ(core.start(), 0) << core.error();
    CardPrograms programs(core);
    CgiResult r =
        programs.request("webgate", "POST", "cmd=card_login&login=card1&password=card1-pw");
    const size_t at = r.out.find("skey=");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string key = r.out.substr(at + 5, 32);
    r = programs.request("cardwatch", "GET",
                         "skey=" + key + "&referer=http%3A%2F%2Fh%2F&timestamp=" +
                             std::to_string(static_cast<long long>(time(nullptr))));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              std::string(kPageHead) + "\n" + P::page("", P::core_fault(), key, true) + "\n");
    EXPECT_EQ(r.err.find("do_redirect"), std::string::npos) << r.err;
    EXPECT_EQ(programs.service_keys().size(), 1u);
    EXPECT_TRUE(programs.all_terminated());
}

TEST(CardwatchFaultTest, AnAnswerThatStallsMarksThePageAfterOneWait) {
    // The answer's header and part of its first item, then nothing, or a status answer of some
    // 270 bytes a byte every 15 ms, each sooner than a 50 ms poll: the wait ends after 1 s.
    const std::string long_answer =
        R"({"rpc_card_authorize": {"answer": [{"int": 0}, {"int": 1}, {"int": 2}, {"int": 3},
            {"double": 1.0}, {"int": 4}, {"string": ")" +
        std::string(200, 'x') + R"("}]}})";
    for (const char* fault :
         {R"({"fault": "raw", "hex": ["c823000c0500"]})", R"({"fault": "trickle", "ms": 15})"}) {
        SCOPED_TRACE(fault);
        SimCore core(card_scenario(std::string(R"({"rpc_card_authorize": )") + fault + "}", "",
                                   long_answer));
        ASSERT_EQ(core.start(), 0) << core.error();
        CardPrograms programs(core);
        programs.set_env("WYN_CORE_ANSWER_TIMEOUT", "1");
        const std::string key(32, 'a');
        CgiResult r = programs.request("cardwatch", "GET", "skey=" + key);
        EXPECT_EQ(r.status, 0);
        if (ended_before_the_status_call(programs, r, key)) {
            continue;
        }
        EXPECT_EQ(r.out,
                  std::string(kPageHead) + "\n" + P::page("", P::core_fault(), key, true) + "\n");
        EXPECT_EQ(programs.call_items(0x4305).size(), 1u);
        EXPECT_EQ(programs.service_keys().size(), 1u);
        EXPECT_TRUE(programs.all_terminated());
    }
}

TEST(CardwatchFaultTest, AnOpenOfTheLinkThatRunsOutMarksThePage) {
    // A host that takes no connection, or a core that never answers the TLS handshake: the web
    // service login fails after 1 s here, the page says the service is not available, and no
    // card is asked for.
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
    const std::string key(32, 'a');
    for (const auto& o : opens) {
        SCOPED_TRACE(o.lines[0]);
        CgiResult r = programs.request("cardwatch", "GET", "skey=" + key, o.extra);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  std::string(kPageHead) + "\n" + P::page("", P::core_fault(), key, false) + "\n");
        EXPECT_TRUE(std::any_of(o.lines.begin(), o.lines.end(), [&r](const std::string& line) {
            return r.err.find(line) != std::string::npos;
        })) << r.err;
        EXPECT_TRUE(programs.events("call").empty());
    }
}

// The client's own set-up of the SSL link (the library's configuration, the contexts, the
// session object) comes after the core's accept and before the handshake's wait, and the
// request's bound (1 s here) runs through it. Here the library's configuration file is a FIFO
// that gives its end only once that bound has passed: the set-up outlasts the bound, no hello
// goes to a core that would have answered it, and the line says that the bound ran out before
// the handshake, not that the core did not answer. The page is that of the failed login.
TEST(CardwatchFaultTest, ABoundUsedUpBeforeTheHandshakeIsNotTakenForTheCoresSilence) {
    SimCore core(R"({"web_account": {"login": "webservice", "password": "web-secret"},
                     "ssl_type": 2})",
                 {DEXO_TEST_TLS_DIR "/core-cert.pem", DEXO_TEST_TLS_DIR "/core-key.pem",
                  DEXO_TEST_TLS_DIR "/dh.pem"});
    ASSERT_EQ(core.start(), 0) << core.error();
    CardPrograms programs(core);
    const std::string config = programs.dir() + "/openssl.cnf";
    ASSERT_EQ(mkfifo(config.c_str(), 0600), 0) << std::strerror(errno);
    programs.set_env("OPENSSL_CONF", config);
    programs.set_env("SSL_CERT_FILE", DEXO_TEST_TLS_DIR "/ca.pem");
    programs.set_env("WYN_CORE_ANSWER_TIMEOUT", "1");
    const std::string key(32, 'a');
    CgiResult r;
    std::thread request([&] { r = programs.request("cardwatch", "GET", "skey=" + key); });
    // A writer can open the FIFO only once the program has it open for reading, which it does
    // in the set-up, after the core's accept.
    int fd = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((fd = open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(fd, 0) << std::strerror(errno);
    // The bound started before the program opened the file: a second from now it has passed.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(1100));
    if (fd >= 0) {
        close(fd);  // an empty configuration
    }
    request.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              std::string(kPageHead) + "\n" + P::page("", P::core_fault(), key, false) + "\n");
    EXPECT_NE(r.err.find("ssl_connect() timed out: the bound ran out before the handshake\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("no answer to the handshake"), std::string::npos) << r.err;
    // The core saw the client go without a hello: no session over TLS, no call.
    const std::vector<std::string> tls = programs.events("tls");
    ASSERT_EQ(tls.size(), 1u);
    EXPECT_TRUE(SimCore::has(tls[0], "ok", "false")) << tls[0];
    EXPECT_TRUE(programs.events("call").empty());
}

// A core that is down, refuses the web service login, never answers it, or cuts the status
// answer short has failed the page: it carries the mark "core_fault", which a key that the
// core refused never gets. The error mark stays where it was: on every status call that did
// not bring a status.
TEST(CardwatchFaultTest, ACoreThatFailsIsMarkedApartFromARefusedKey) {
    DeadPort down;
    ASSERT_NE(down.port(), 0);
    const std::string unknown(32, 'e');
    const struct {
        const char* what;
        std::string scenario;
        std::vector<std::string> extra;  // settings lines
        bool stalls;                     // the wait for the core runs out (1 s here)
        std::string db;
        bool error;
        bool ended;  // every web service session was terminated
    } cases[] = {
        {"core down",
         card_scenario(),
         {"core_port = " + std::to_string(down.port())},
         false,
         P::core_fault(),
         false,
         true},
        {"login refused",
         card_scenario("{}", R"("reject_login": true)"),
         {},
         false,
         P::core_fault(),
         false,
         true},
        {"login never answered",
         card_scenario("{}", R"("mute_at": "access")"),
         {},
         true,
         P::core_fault(),
         false,
         true},
        // The core hangs up: the terminate cannot reach it.
        {"status cut before its result",
         card_scenario(R"({"rpc_card_authorize": {"fault": "break_after", "k": 0}})"),
         {},
         false,
         P::core_fault(),
         true,
         false},
        // A refusal in an answer that did not end cleanly is the core's failure, not the key's.
        {"key refused, then the answer cut",
         card_scenario(R"({"rpc_card_authorize": {"fault": "break_after", "k": 1}})"),
         {},
         false,
         P::core_fault(),
         true,
         false},
        {"status never answered",
         card_scenario(R"({"rpc_card_authorize": {"fault": "never_answer"}})"),
         {},
         true,
         P::core_fault(),
         true,
         true},
        {"key refused", card_scenario(), {}, false, "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimCore core(c.scenario);
        ASSERT_EQ(core.start(), 0) << core.error();
        CardPrograms programs(core);
        if (c.stalls) {
            programs.set_env("WYN_CORE_ANSWER_TIMEOUT", "1");
        }
        CgiResult r = programs.request("cardwatch", "GET", "skey=" + unknown, c.extra);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.stalls && c.error && ended_before_the_status_call(programs, r, unknown)) {
            continue;
        }
        EXPECT_EQ(r.out,
                  std::string(kPageHead) + "\n" + P::page("", c.db, unknown, c.error) + "\n");
        EXPECT_EQ(programs.all_terminated(), c.ended);
        EXPECT_EQ(programs.events("connect").empty(), c.extra.size() == 1);
    }
}

// Cores that keep the link busy in ways no single wait ends: the request's bound (2 s here,
// 15 s as served) ends cardwatch with its page, long before the alarm (10 s here) and the
// core's own end (60 s).
const char kRequestBound[] = "2";
constexpr unsigned kAlarm = 10;
// A request whose core lets it end by itself waits within the bound as served (15 s), which no
// busy machine uses up; the alarm is well beyond that bound.
constexpr unsigned kAlarmBeyondTheServedBound = 60;

// The status of card1's session, whatever key is asked for.
const char kStatusAnswer[] = R"({"rpc_card_authorize": {"answer": [{"int": 0},
    {"int": 1700000000}, {"int": 1700000125}, {"int": 1700004125}, {"double": 12.5},
    {"int": 673059850}]}})";

TEST(CardwatchFaultTest, AFloodOfPacketsWithoutEndEndsAtTheRequestsBound) {
    // The six status items, then rc_data packets without end as fast as the socket takes them:
    // a packet is always waiting, so only a bound asked on every pass ends the answer.
    SimCore core(card_scenario(R"({"rpc_card_authorize": {"fault": "flood", "seconds": 60}})", "",
                               kStatusAnswer));
    ASSERT_EQ(core.start(), 0) << core.error();
    CardPrograms programs(core);
    programs.set_env("WYN_CORE_ANSWER_TIMEOUT", kRequestBound);
    programs.set_alarm(kAlarm);
    const std::string key(32, 'a');
    CgiResult r = programs.request("cardwatch", "GET", "skey=" + key);
    EXPECT_EQ(r.status, 0) << "ended by the alarm\n" << r.err;
    if (ended_before_the_status_call(programs, r, key)) {
        return;
    }
    // cardwatch's own page, marked as the core's failure: the status never ended.
    EXPECT_EQ(r.out,
              std::string(kPageHead) + "\n" + P::page("", P::core_fault(), key, true) + "\n");
}

TEST(CardwatchFaultTest, ARenegotiationAskedBeforeTheStatusIsRefused) {
    // TLS 1.2: a HelloRequest just before the whole status answer, then the core stays
    // silent. A client that renegotiated would wait in its closing write for a server hello,
    // until the request's bound; the one that refuses it ends by itself.
    SimCore unused(card_scenario());
    ASSERT_EQ(unused.start(), 0) << unused.error();
    HostileTlsCore hostile(HostileTlsCore::Options::at(HostileTlsCore::Mode::renegotiate, 2, 0x4305,
                                                       {{'i', "0"},
                                                        {'i', "1700000000"},
                                                        {'i', "1700000125"},
                                                        {'i', "1700004125"},
                                                        {'d', "12.5"},
                                                        {'i', "673059850"}}));
    ASSERT_EQ(hostile.start(), 0) << hostile.error();
    CardPrograms programs(unused);
    programs.set_alarm(kAlarmBeyondTheServedBound);
    const std::string key(32, 'a');
    CgiResult r = programs.request("cardwatch", "GET", "skey=" + key,
                                   {"core_port = " + std::to_string(hostile.port())});
    EXPECT_EQ(r.status, 0) << "ended by the alarm\n" << r.err;
    // The status came whole and ended: it is shown.
    EXPECT_NE(r.out.find("card_list"), std::string::npos) << r.out << r.err;
    const HostileTlsCore::Outcome out = hostile.wait_outcome(10000);
    EXPECT_TRUE(out.hostile);
    EXPECT_STREQ(HostileTlsCore::name_of(out.renegotiation), "refused");
}

}  // namespace
}  // namespace WYN
