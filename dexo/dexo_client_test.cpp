// The Dexo client against the simulated core over loopback: session open with the login
// digest, restore by key, calls with typed parameters and results, the close kinds, the
// core's fault knobs, and the link over TLS (anonymous, and verified against a test CA, with
// what the client reads of its trust store).
#include "dexo/dexo_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dexo/rpc_ctx.h"
#include "dexo/testing/case_alarm.h"
#include "tests/support/cgi_process.h"
#include "tests/support/full_listener.h"
#include "tests/support/hostile_tls_core.h"
#include "tests/support/sim_core.h"

namespace WYN {
namespace {

// The client trusts only the test CA made in the build tree; set before any SSL context exists.
const bool trust_test_ca = [] {
    setenv("SSL_CERT_FILE", DEXO_TEST_TLS_DIR "/ca.pem", 1);
    setenv("SSL_CERT_DIR", DEXO_TEST_TLS_DIR, 1);
    return true;
}();

SimCore::Tls test_ca_tls() {
    return {DEXO_TEST_TLS_DIR "/core-cert.pem", DEXO_TEST_TLS_DIR "/core-key.pem",
            DEXO_TEST_TLS_DIR "/dh.pem"};
}

// A function that takes one parameter of every type a client can put, and answers one item
// of every type it can get.
const char* const typed_function = R"("rpc_typed": {"id": "0x7001",
    "params": ["int", "time", "string", "bytes", "string"],
    "answer": [{"int": -5}, {"time": 1700000000}, {"double": -1.25e-3},
               {"int64": -1234567890123}, {"string": "h\u00e9llo"}, {"bytes_hex": "00ff10"},
               {"string": ""}]})";

std::string scenario(const std::string& extra = "", const std::string& functions = "") {
    std::string s = R"({"web_account": {"login": "web", "password": "web-pw", "login_type": 0},
        "subscribers": [{"login": "alice", "password": "alice-pw", "login_type": 3,
                         "accounts": [[5001, 12.5, 0.0], [5002, -3.25, 50.0], [5003, 1.0, 2.0]]},
                        {"login": "tls3", "password": "pw3", "ssl_type": 3},
                        {"login": "tls1", "password": "pw1", "ssl_type": 1},
                        {"login": "tls4", "password": "pw4", "ssl_type": 4},
                        {"login": "none", "password": "pw", "ssl_type": null},
                        {"login": "zero", "password": "pw", "ssl_type": 0}],
        "settings": {"web_lang": "en"},
        "functions": {)";
    s += typed_function;
    if (!functions.empty()) {
        s += ",";
        s += functions;
    }
    s += "}";
    if (!extra.empty()) {
        s += ",";
        s += extra;
    }
    s += "}";
    return s;
}

bool contains(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
}

class DexoClientSim : public ::testing::Test {
  protected:
    void start(const std::string& scen, SimCore::Tls tls = SimCore::Tls()) {
        core_.reset(new SimCore(scen, tls));
        ASSERT_EQ(core_->start(), 0) << core_->error();
    }
    uint16_t port() const { return static_cast<uint16_t>(core_->port()); }
    SimCore& core() { return *core_; }

    std::unique_ptr<SimCore> core_;
};

TEST_F(DexoClientSim, LoginWithDigestThenCallAndCloseTerminate) {
    start(scenario());
    DexoClient c("127.0.0.1", port());
    ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
    EXPECT_TRUE(c.is_connected());
    std::string skey;
    c.get_session_key(skey);
    EXPECT_EQ(skey.size(), 32u);

    c.call(0x4404);
    c.put_string("web_lang");
    c.send();
    EXPECT_EQ(c.get_int(), 1);
    EXPECT_EQ(c.get_string(), "en");
    EXPECT_EQ(c.end_call(), 0);
    EXPECT_EQ(c.close_session(), 0);
    EXPECT_FALSE(c.is_connected());

    std::string login = core().wait_for_event("login");
    EXPECT_TRUE(SimCore::has(login, "digest_ok", "true")) << login;
    EXPECT_TRUE(SimCore::has(login, "challenge_ok", "true")) << login;
    EXPECT_TRUE(SimCore::has(login, "ssl_type", 0)) << login;
    EXPECT_TRUE(SimCore::has(login, "login_type", "null")) << login;
    EXPECT_TRUE(SimCore::has(login, "client_ip", "null")) << login;
    EXPECT_TRUE(SimCore::has_text(login, "skey", skey)) << login;
    std::string call = core().wait_for_event("call");
    EXPECT_TRUE(contains(call, R"({"type":"string","value":"web_lang"})")) << call;
    std::string close = core().wait_for_event("close");
    EXPECT_TRUE(SimCore::has_text(close, "kind", "terminate")) << close;
}

TEST_F(DexoClientSim, CallCarriesEveryParameterTypeAndReadsEveryResultType) {
    start(scenario());
    DexoClient c("127.0.0.1", port());
    ASSERT_EQ(c.login("alice", "alice-pw", "10.0.0.1"), 0);
    c.call(0x7001);
    c.begin_params();
    c.put_int(-42);
    c.put_time(1700000123);
    c.put_string("text");
    const char raw[] = {'\0', '\x7f', '\xff'};
    ASSERT_EQ(c.stream().put_bytes(raw, sizeof raw), 0);
    c.put_string("");
    c.end_params();

    EXPECT_EQ(c.get_int(), -5);
    EXPECT_EQ(c.get_time(), 1700000000);
    EXPECT_DOUBLE_EQ(c.get_double(), -1.25e-3);
    EXPECT_EQ(c.get_int64(), -1234567890123LL);
    EXPECT_EQ(c.get_string(), "h\xc3\xa9llo");
    EXPECT_EQ(c.get_bytes(), (std::vector<char>{'\0', '\xff', '\x10'}));
    EXPECT_EQ(c.get_string(), "");
    // The answer is over: a further get fails at once instead of waiting.
    int v = 0;
    EXPECT_EQ(c.stream().try_get_int(v), 2);
    EXPECT_EQ(c.end_call(), 0);
    EXPECT_EQ(c.disconnect(), 0);

    std::string login = core().wait_for_event("login");
    EXPECT_TRUE(SimCore::has_text(login, "client_ip", "10.0.0.1")) << login;
    EXPECT_TRUE(SimCore::has(login, "ssl_type", 0)) << login;
    std::string call = core().wait_for_event("call");
    for (const char* item :
         {R"({"type":"int","value":-42})", R"({"type":"time","value":1700000123})",
          R"({"type":"string","value":"text"})", R"({"type":"bytes","size":3,"hex":"007fff"})",
          R"({"type":"string","value":""})"}) {
        EXPECT_TRUE(contains(call, item)) << item << " in " << call;
    }
    EXPECT_FALSE(contains(call, "extra_items")) << call;
    EXPECT_TRUE(SimCore::has_text(core().wait_for_event("close"), "kind", "keep"));
}

TEST_F(DexoClientSim, ParametersInSeveralPacketsAndAnswerOverSeveralPackets) {
    // The collector's record batch: a count, then one packet per record.
    start(scenario(R"("max_items_per_packet": 2)"));
    DexoClient c("127.0.0.1", port());
    c.set_user_login_type();
    ASSERT_EQ(c.login("alice", "alice-pw", nullptr), 0);
    c.call(0x5511);
    c.put_int(2);
    c.send();
    for (int i = 0; i < 2; ++i) {
        c.put_string("host" + std::to_string(i));
        c.put_int(DexoClient::client_ip_word("10.1.2.3"));
        c.put_int(100 + i);
        c.put_int(200 + i);
        c.send();
    }
    EXPECT_EQ(c.end_call(), 0);
    // An answer split two items a packet: the gets read on across packets.
    c.call(-0x4055);
    int n = c.get_int();
    ASSERT_EQ(n, 3);
    double total = 0;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(c.get_int(), 5001 + i);
        total += c.get_double();
        c.get_double();
    }
    EXPECT_DOUBLE_EQ(total, 10.25);
    EXPECT_EQ(c.end_call(), 0);
    // Unread items of an answer are skipped by end_call.
    c.call(-0x4055);
    EXPECT_EQ(c.get_int(), 3);
    EXPECT_EQ(c.end_call(), 0);
    c.call(0x4404);
    c.put_string("web_lang");
    c.send();
    EXPECT_EQ(c.get_int(), 1);
    EXPECT_EQ(c.end_call(), 0);

    std::string login = core().wait_for_event("login");
    EXPECT_TRUE(SimCore::has(login, "login_type", 1)) << login;
    std::string call = core().wait_for_event("call", "function", "21777");
    EXPECT_TRUE(
        contains(call, R"("name":"host1","address":"10.1.2.3","value_b":101,"value_a":201)"))
        << call;
}

TEST_F(DexoClientSim, InitWithoutChallengeDigestsTheSessionId) {
    start(scenario(R"("faults": {"omit_challenge": true})"));
    DexoClient c("127.0.0.1", port());
    ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
    std::string login = core().wait_for_event("login");
    EXPECT_TRUE(SimCore::has(login, "digest_ok", "true")) << login;
    // The request's challenge is the session id of the init.
    EXPECT_TRUE(SimCore::has(login, "challenge_ok", "true")) << login;
    EXPECT_TRUE(SimCore::has(core().wait_for_event("init"), "challenge", "null"));
    c.close_session();
}

TEST_F(DexoClientSim, RestoreByKeyAfterKeepAndRefusedAfterTerminate) {
    start(scenario());
    std::string skey;
    {
        DexoClient first("127.0.0.1", port());
        ASSERT_EQ(first.login("alice", "alice-pw", nullptr), 0);
        first.get_skey(skey);
        ASSERT_EQ(first.disconnect(), 0);
    }
    DexoClient again("127.0.0.1", port());
    again.set_user_login_type();
    ASSERT_EQ(again.restore_session("web", "web-pw", "192.168.7.9", skey.c_str()), 0);
    std::string got;
    again.get_skey(got);
    EXPECT_EQ(got, skey);
    again.call(-0x4055);
    EXPECT_EQ(again.get_int(), 3);
    EXPECT_EQ(again.end_call(), 0);
    ASSERT_EQ(again.close_session(), 0);
    // The close has no answer: the core may read it after the next connection's restore.
    ASSERT_NE(core().wait_for_event("close", "kind", "\"terminate\""), "");

    // Upper-case digits name the same session; it is gone now.
    std::string upper = skey;
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));
    DexoClient late("127.0.0.1", port());
    EXPECT_EQ(late.restore_session("web", "web-pw", nullptr, upper.c_str()), 13);
    EXPECT_FALSE(late.is_connected());

    auto restores = core().events("restore");
    ASSERT_EQ(restores.size(), 2u);
    EXPECT_TRUE(SimCore::has(restores[0], "found", "true")) << restores[0];
    EXPECT_TRUE(SimCore::has(restores[0], "digest_ok", "true")) << restores[0];
    EXPECT_TRUE(SimCore::has_text(restores[0], "account", "alice")) << restores[0];
    EXPECT_TRUE(SimCore::has_text(restores[0], "client_ip", "192.168.7.9")) << restores[0];
    EXPECT_TRUE(SimCore::has(restores[0], "login_type", 1)) << restores[0];
    EXPECT_TRUE(SimCore::has_text(restores[1], "key", skey)) << restores[1];
    EXPECT_TRUE(SimCore::has_text(restores[1], "client_ip", "0.0.0.0")) << restores[1];
    EXPECT_TRUE(SimCore::has(restores[1], "found", "false")) << restores[1];
}

TEST_F(DexoClientSim, RestoreWithShortKeySendsZeroKey) {
    start(scenario());
    DexoClient c("127.0.0.1", port());
    EXPECT_EQ(c.restore_session("web", "web-pw", nullptr, "0123456789abcdef0123456789abcde"), 13);
    std::string r = core().wait_for_event("restore");
    EXPECT_TRUE(SimCore::has_text(r, "key", std::string(32, '0'))) << r;
}

TEST_F(DexoClientSim, RefusedLoginsGiveThirteenAndLeaveTheClientClosed) {
    struct Case {
        const char* what;
        std::string scen;
        const char* login;
        const char* password;
    };
    const Case cases[] = {
        {"wrong password", scenario(), "web", "nope"},
        {"unknown login", scenario(), "mallory", "web-pw"},
        {"core rejects every login", scenario(R"("faults": {"reject_login": true})"), "web",
         "web-pw"},
    };
    for (const Case& k : cases) {
        start(k.scen);
        DexoClient c("127.0.0.1", port());
        EXPECT_EQ(c.login(k.login, k.password, nullptr), 13) << k.what;
        EXPECT_FALSE(c.is_connected()) << k.what;
        EXPECT_EQ(c.disconnect(), 22) << k.what;
        EXPECT_EQ(c.try_call(0x4404), 22) << k.what;
    }
}

TEST_F(DexoClientSim, UnknownFunctionIsRefusedAndTheSessionGoesOn) {
    start(scenario());
    DexoClient c("127.0.0.1", port());
    ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
    EXPECT_EQ(c.try_call(0x7777), 13);
    c.call(0x4404);
    c.put_string("no_such_setting");
    c.send();
    EXPECT_EQ(c.get_int(), 0);
    EXPECT_EQ(c.end_call(), 0);
}

// Each fault of the core and the code the client's next step reports.
TEST_F(DexoClientSim, CoreFaultsGiveTheirCodesWithoutHanging) {
    struct Case {
        const char* fault;
        int ok_items;  // account rows read before the failure (each row: int, double, double)
        int get_code;  // what the failing get throws
        int end_code;  // what end_call then returns
    };
    const Case cases[] = {
        {R"({"fault": "close_after_ack"})", -1, 22, 74},
        {R"({"fault": "break_after", "k": 5})", 1, 22, 74},
        {R"({"fault": "count_larger", "k": 2})", 3, 2, 0},
        {R"({"fault": "wrong_size", "k": 4})", 1, 22, 0},
        {R"({"fault": "non_data", "k": 4})", 1, 74, 74},
        {R"({"fault": "never_answer"})", -1, 110, 110},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fault);
        start(scenario(std::string(R"("faults": {"calls": {"rpc_accounts_list": )") + k.fault +
                       "}}"));
        DexoClient c("127.0.0.1", port());
        c.stream().set_timeout(1);
        ASSERT_EQ(c.login("alice", "alice-pw", nullptr), 0);
        ASSERT_EQ(c.try_call(-0x4055), 0);
        int code = 0;
        int rows = -1;
        try {
            int n = c.get_int();
            for (rows = 0; rows < n; ++rows) {
                c.get_int();
                c.get_double();
                c.get_double();
            }
        } catch (int e) {
            code = e;
        }
        EXPECT_EQ(code, k.get_code);
        EXPECT_EQ(rows, k.ok_items);
        EXPECT_EQ(c.end_call(), k.end_code);
        EXPECT_EQ(c.close_session(), 0);
    }
}

// A packet that begins and stalls, in the clear and over TLS: the wait for its rest ends
// within the bound of the wait for its start, as for a core that never answers.
TEST_F(DexoClientSim, PacketThatStallsPartWayEndsAsAWaitThatRanOut) {
    struct Case {
        const char* what;
        std::string faults;
        bool tls;
        int open_code;  // of the login
        const char* line;
    };
    const Case cases[] = {
        {"init after 2 bytes", R"("init_hex": "c023")", false, 110,
         "receive() timed out: no session init\n"},
        {"accept after 3 bytes", R"("access_hex": "c22300")", false, 110,
         "receive() timed out: no answer to the access request\n"},
        {"answer header after 3 bytes",
         R"("calls": {"rpc_accounts_list": {"fault": "raw", "hex": ["c82300"]}})", false, 0, ""},
        {"answer body after 6 bytes",
         R"("calls": {"rpc_accounts_list": {"fault": "raw", "hex": ["c823000c0500"]}})", false, 0,
         ""},
        {"answer over TLS after 3 bytes",
         R"("calls": {"rpc_accounts_list": {"fault": "raw", "hex": ["c82300"]}})", true, 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CaseAlarm alarm(k.what, 20);  // the wait is 1 s
        start(scenario(std::string(k.tls ? R"("ssl_type": 2, )" : "") + R"("faults": {)" +
                       k.faults + "}"),
              k.tls ? test_ca_tls() : SimCore::Tls());
        DexoClient c("127.0.0.1", port());
        // A stall after the open gets its bound once the link is open, so that the open (over
        // TLS a sanitized handshake at both ends) does not lean on it on a busy machine.
        if (k.open_code != 0) {
            c.stream().set_timeout(1);
        }
        c.request_ssl();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.login("alice", "alice-pw", nullptr), k.open_code);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.line);
        if (k.open_code != 0) {
            EXPECT_FALSE(c.is_connected());
            continue;
        }
        c.stream().set_timeout(1);
        EXPECT_EQ(c.stream().ssl() != nullptr, k.tls);
        ASSERT_EQ(c.try_call(-0x4055), 0);
        core().wait_for_event("answer");  // the packet has begun
        int v = 0;
        EXPECT_EQ(c.stream().try_get_int(v), 110);
        EXPECT_TRUE(c.stream().flags() & ef_timedout);
        EXPECT_FALSE(c.stream().bad());
        EXPECT_EQ(c.end_call(), 110);
        EXPECT_EQ(c.close_session(), 0);
    }
    // The process-wide deadline bounds the rest of a packet as it bounds its start.
    start(scenario(
        R"("faults": {"calls": {"rpc_accounts_list": {"fault": "raw", "hex": ["c82300"]}}})"));
    DexoClient c("127.0.0.1", port());
    ASSERT_EQ(c.login("alice", "alice-pw", nullptr), 0);
    ASSERT_EQ(c.try_call(-0x4055), 0);
    core().wait_for_event("answer");
    alarm(60);  // without the deadline the read below would never end
    RPC2Stream::set_deadline_after(1);
    int v = 0;
    EXPECT_EQ(c.stream().try_get_int(v), 110);
    // The deadline has passed, and the terminate still goes out: its first try waits for nothing.
    EXPECT_EQ(c.close_session(), 0);
    RPC2Stream::set_deadline_after(0);
    alarm(0);
    const std::string close = core().wait_for_event("close");
    EXPECT_TRUE(SimCore::has_text(close, "kind", "terminate")) << close;
}

// A core that keeps sending, slowly, runs out as a silent one does: the wait has one end, which
// every pass of its loop checks, whether or not a poll ever comes back empty.
TEST_F(DexoClientSim, AnswerThatKeepsComingSlowlyEndsAsAWaitThatRanOut) {
    struct Case {
        const char* what;
        const char* fault;  // on rpc_accounts_list, whose answer takes some 100 bytes
        bool tls;
        int timeout;  // seconds
    };
    const Case cases[] = {
        // A byte well inside each 50 ms poll step: no poll of the wait ever comes back empty.
        {"a byte every 15 ms", R"({"fault": "trickle", "ms": 15})", false, 1},
        {"over TLS, a record of one byte every 15 ms", R"({"fault": "trickle", "ms": 15})", true,
         1},
        {"over TLS, the ciphertext of one record a byte every 15 ms",
         R"({"fault": "trickle", "ms": 15, "ciphertext": true})", true, 1},
        // The header and two bytes of the body after 0.6 of the wait, the rest after 0.6 more:
        // the rest counts against the wait for the packet's start, which ends at 1.0.
        {"0.6 of the wait before the header and 0.6 in the body",
         R"({"fault": "raw", "gap_ms": 1800,
             "hex": ["c82300140500", "0008000000070400000800000000"]})",
         false, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CaseAlarm alarm(k.what, 30);
        start(scenario(std::string(k.tls ? R"("ssl_type": 2, )" : "") +
                       R"("faults": {"calls": {"rpc_accounts_list": )" + k.fault + "}}"),
              k.tls ? test_ca_tls() : SimCore::Tls());
        DexoClient c("127.0.0.1", port());
        c.stream().set_timeout(k.timeout);
        c.request_ssl();
        ASSERT_EQ(c.login("alice", "alice-pw", nullptr), 0);
        EXPECT_EQ(c.stream().ssl() != nullptr, k.tls);
        ASSERT_EQ(c.try_call(-0x4055), 0);
        int v = 0;
        EXPECT_EQ(c.stream().try_get_int(v), 110);
        EXPECT_TRUE(c.stream().flags() & ef_timedout);
        EXPECT_FALSE(c.stream().bad());
        EXPECT_EQ(c.end_call(), 110);
        EXPECT_EQ(c.close_session(), 0);
    }
}

// A handler that does nothing for a signal, while the holder lives; then the one before it.
class QuietHandler {
  public:
    explicit QuietHandler(int signal) : signal_(signal) {
        struct sigaction quiet {};
        quiet.sa_handler = [](int) {};
        sigemptyset(&quiet.sa_mask);
        quiet.sa_flags = 0;  // no SA_RESTART: a poll ends with EINTR
        ok_ = sigaction(signal_, &quiet, &before_) == 0;
    }
    ~QuietHandler() {
        if (ok_) {
            sigaction(signal_, &before_, nullptr);
        }
    }
    QuietHandler(const QuietHandler&) = delete;
    QuietHandler& operator=(const QuietHandler&) = delete;
    bool ok() const { return ok_; }

  private:
    int signal_;
    struct sigaction before_ {};
    bool ok_ = false;
};

// A signal that reaches the waiting thread ends its poll early (EINTR): the wait takes its next
// step as after a poll that found nothing, so an answer that comes a byte at a time under a hail
// of signals is read whole. The handler does nothing, as a program's own for SIGHUP would here.
TEST_F(DexoClientSim, SignalDuringAWaitIsAnotherStepNotAFailure) {
    const QuietHandler handler(SIGHUP);
    ASSERT_TRUE(handler.ok());
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        CaseAlarm alarm(tls ? "signals, tls" : "signals, plain", 60);
        start(scenario(
                  std::string(tls ? R"("ssl_type": 2, )" : "") +
                  R"("faults": {"calls": {"rpc_accounts_list": {"fault": "trickle", "ms": 10}}})"),
              tls ? test_ca_tls() : SimCore::Tls());
        DexoClient c("127.0.0.1", port());
        c.stream().set_timeout(30);  // far beyond the trickle: only a failure ends the wait early
        c.request_ssl();
        ASSERT_EQ(c.login("alice", "alice-pw", nullptr), 0);
        ASSERT_EQ(c.stream().ssl() != nullptr, tls);
        ASSERT_EQ(c.try_call(-0x4055), 0);
        const pthread_t waiter = pthread_self();
        std::atomic<bool> done{false};
        std::atomic<long> sent{0};
        std::thread hail([&] {
            while (!done) {
                pthread_kill(waiter, SIGHUP);
                ++sent;
                usleep(2000);
            }
        });
        int rows = -1;
        int code = 0;
        try {
            const int n = c.get_int();
            for (rows = 0; rows < n; ++rows) {
                c.get_int();
                c.get_double();
                c.get_double();
            }
        } catch (int e) {
            code = e;
        }
        done = true;
        hail.join();
        EXPECT_EQ(code, 0) << c.stream().dump_flags();
        EXPECT_EQ(rows, 3);
        EXPECT_EQ(c.stream().flags(), 0) << sent << " signals";
        EXPECT_EQ(c.end_call(), 0);
        EXPECT_EQ(c.close_session(), 0);
    }
}

// The open of the link waits within the bound of the session init: a connect to a host that
// does not answer fails with 22, a handshake that the core never answers with 13; each says
// which wait ran out. The timeout, or the process deadline when the stream has none, bounds it.
TEST_F(DexoClientSim, OpenOfTheLinkEndsWithinTheBoundOfTheSessionInit) {
    FullListener nobody;
    ASSERT_TRUE(nobody.ok());
    // The accept names SSL type 2, and the core reads the client hello and answers nothing.
    const std::string skey = "000102030405060708090a0b0c0d0e0f";
    start(scenario(R"("ssl_type": 2, "faults": {"mute_at": "tls"},
                      "sessions": [{"skey": ")" +
                   skey + R"(", "login": "alice"}])"));
    struct Case {
        const char* what;
        bool handshake;  // else the connect
        bool restore;
        bool deadline;  // the process deadline instead of the stream's timeout
        int code;
        const char* line;
        DexoClient::OpenWait ran_out;
    };
    const Case cases[] = {
        {"connect", false, false, false, 22, "connect() timed out\n",
         DexoClient::OpenWait::connect},
        {"connect of a restore", false, true, false, 22, "connect() timed out\n",
         DexoClient::OpenWait::connect},
        {"connect within the deadline", false, false, true, 22, "connect() timed out\n",
         DexoClient::OpenWait::connect},
        {"handshake", true, false, false, 13,
         "ssl_connect() timed out: no answer to the handshake\n", DexoClient::OpenWait::handshake},
        {"handshake of a restore", true, true, false, 13,
         "ssl_connect() timed out: no answer to the handshake\n", DexoClient::OpenWait::handshake},
        {"handshake within the deadline", true, false, true, 13,
         "ssl_connect() timed out: no answer to the handshake\n", DexoClient::OpenWait::handshake},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CaseAlarm alarm(k.what, 20);  // the wait is 1 s
        DexoClient c("127.0.0.1", k.handshake ? port() : nobody.port());
        c.request_ssl();
        if (k.deadline) {
            RPC2Stream::set_deadline_after(1);
        } else {
            c.stream().set_timeout(1);
        }
        ::testing::internal::CaptureStderr();
        const int rc = k.restore ? c.restore_session("web", "web-pw", nullptr, skey.c_str())
                                 : c.login("web", "web-pw", nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.line);
        RPC2Stream::set_deadline_after(0);
        EXPECT_EQ(rc, k.code);
        EXPECT_TRUE(c.open_wait_ran_out() == k.ran_out);
        EXPECT_TRUE(c.stream().flags() & ef_timedout);
        EXPECT_EQ(c.stream().ssl(), nullptr);
        // A failed SSL start leaves the connection open, out of step with the core.
        EXPECT_EQ(c.is_connected(), k.handshake);
        if (k.handshake) {
            EXPECT_EQ(c.try_call(0x4404), 110);
            EXPECT_EQ(c.close_session(), 0);
        }
    }
    EXPECT_EQ(core().events("mute").size(), 3u);
}

// After the connect and the handshake, which poll on a non-blocking socket, the writes find the
// socket blocking again.
TEST_F(DexoClientSim, LinkIsBlockingAgainOnceOpen) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        start(scenario(tls ? R"("ssl_type": 2)" : ""), tls ? test_ca_tls() : SimCore::Tls());
        DexoClient c("127.0.0.1", port());
        c.request_ssl();
        ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
        EXPECT_EQ(c.stream().ssl() != nullptr, tls);
        EXPECT_EQ(fcntl(c.stream().get_fd(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(c.close_session(), 0);
    }
}

// An answer that ends with a packet other than rc_data is no answer: the core refused the call
// after its acknowledgment. Code 0 is what a cleared input packet holds and never the core's
// data: only a received rc_data packet that carries attr_end ends an answer, so a packet of code
// 0, with or without attr_end, fails the end as any other packet does. The connection is still
// in step for the next call.
TEST_F(DexoClientSim, AnswerEndingWithAnotherPacketFailsEndCall) {
    const struct {
        std::string what;
        std::string fault;
    } cases[] = {
        {"access reject", R"("fault": "non_data", "k": 0, "code": 195)"},
        {"call", R"("fault": "non_data", "k": 0, "code": 201)"},
        {"session init", R"("fault": "non_data", "k": 0, "code": 192)"},
        {"code 0 with attr_end", R"("fault": "raw", "hex": ["0023000c0400000800000000"])"},
        {"code 0 without attr_end", R"("fault": "raw", "hex": ["00230004"])"},
        {"data, then code 0 with attr_end",
         R"("fault": "raw", "hex": ["c823000c0500000800000001", "0023000c0400000800000000"])"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        start(scenario(R"("faults": {"calls": {"rpc_get_setting": {)" + k.fault +
                       R"(, "times": 1}}})"));
        DexoClient c("127.0.0.1", port());
        c.stream().set_timeout(1);
        ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
        c.call(0x4404);
        c.put_string("web_lang");
        c.send();
        EXPECT_EQ(c.end_call(), 74);
        EXPECT_EQ(c.stream().input().code(), 0) << "the packets are cleared";
        EXPECT_FALSE(c.stream().input().received());
        c.call(0x4404);
        c.put_string("web_lang");
        c.send();
        EXPECT_EQ(c.get_int(), 1);
        EXPECT_EQ(c.get_string(), "en");
        EXPECT_EQ(c.end_call(), 0);
        EXPECT_EQ(c.close_session(), 0);
    }
}

// One parameter packet holds at most 65,535 bytes: a 4-byte header, then each item as a 4-byte
// attribute header and its data. The puts build it before the call, which is refused when it
// does not fit, and so is a put of an item that no packet holds: nothing reaches the core, the
// request is dropped, and the client goes on in step. No caller states the sizes.
TEST_F(DexoClientSim, RequestThatOnePacketCannotCarryIsRefusedBeforeTheCall) {
    start(scenario("", R"("rpc_texts": {"id": "0x7003",
                             "params": ["int", {"repeat": ["string"]}], "answer": [{"int": 7}]})"));
    DexoClient c("127.0.0.1", port());
    c.stream().set_timeout(1);
    ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
    // A count, then the texts: the count's 8 bytes and the header leave 65,523 for the texts.
    const struct {
        std::vector<size_t> texts;
        int want;
    } cases[] = {
        {{}, 0},
        {{65519}, 0},
        {{65520}, EMSGSIZE},
        {{32, 9, 0, 65466}, 0},
        {{32, 9, 0, 65467}, EMSGSIZE},
        {{65531, 65531}, EMSGSIZE},
        {{65532}, EMSGSIZE},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::PrintToString(k.texts));
        const size_t before = core().events("call").size();
        int rc = 0;
        try {
            c.begin_params();
            c.put_int(static_cast<int>(k.texts.size()));
            for (size_t n : k.texts) {
                c.put_string(std::string(n, 'x'));
            }
            c.call(0x7003);
            c.end_params();
            EXPECT_EQ(c.get_int(), 7);
        } catch (int code) {
            rc = code;
        }
        EXPECT_EQ(rc, k.want);
        // A refused call has no answer to wait for.
        EXPECT_EQ(c.end_call(), k.want == 0 ? 0 : 74);
        // A call of plain puts after it carries its own items only.
        c.call(0x4404);
        c.put_string("web_lang");
        c.send();
        EXPECT_EQ(c.get_int(), 1);
        EXPECT_EQ(c.end_call(), 0);

        core().wait_for([&](const std::string&) {
            return core().events("call").size() >= before + (k.want == 0 ? 2 : 1);
        });
        const std::vector<std::string> calls = core().events("call");
        ASSERT_EQ(calls.size(), before + (k.want == 0 ? 2 : 1));
        if (k.want == 0) {
            EXPECT_TRUE(SimCore::has(calls[before], "function", 0x7003));
            EXPECT_TRUE(contains(calls[before], R"("items":[{"type":"int","value":)" +
                                                    std::to_string(k.texts.size()) + "}"));
        }
        EXPECT_TRUE(contains(calls.back(), R"("items":[{"type":"string","value":"web_lang"}])"))
            << calls.back().substr(0, 200);
        EXPECT_FALSE(contains(calls.back(), "extra_items"));
    }
    EXPECT_EQ(c.close_session(), 0);
}

TEST_F(DexoClientSim, CallWithoutAckTimesOutWhenBounded) {
    start(scenario(
        R"("faults": {"calls": {"rpc_accounts_list": {"fault": "never_answer", "ack": false}}})"));
    DexoClient c("127.0.0.1", port());
    c.stream().set_timeout(1);
    ASSERT_EQ(c.login("alice", "alice-pw", nullptr), 0);
    EXPECT_EQ(c.try_call(-0x4055), 110);
    EXPECT_EQ(c.close_session(), 0);
}

TEST_F(DexoClientSim, WaitThatRanOutEndsTheLaterWaitsAndSendsNoMoreCalls) {
    start(scenario(
        R"("faults": {"calls": {"rpc_accounts_list": {"fault": "never_answer", "ack": false}}})"));
    DexoClient c("127.0.0.1", port());
    c.stream().set_timeout(1);
    ASSERT_EQ(c.login("alice", "alice-pw", nullptr), 0);
    EXPECT_EQ(c.try_call(-0x4055), 110);
    // The core may still answer the first call: a second one would read that answer as its own.
    EXPECT_EQ(c.try_call(-0x4006), 110);
    int v = 0;
    EXPECT_EQ(c.stream().try_get_int(v), 110);
    EXPECT_EQ(c.end_call(), 110);
    EXPECT_EQ(c.close_session(), 0);
    core().wait_for_event("disconnect");
    ASSERT_EQ(core().events("call").size(), 1u);
    EXPECT_TRUE(SimCore::has(core().events("call")[0], "function", -0x4055));
}

TEST_F(DexoClientSim, DefaultTimeoutBoundsTheWaitsOfNewClientsAndCopies) {
    start(scenario(R"("faults": {"mute_at": "init"})"));
    DexoClient::set_default_timeout(1);
    DexoClient c("127.0.0.1", port());
    DexoClient::set_default_timeout(0);
    DexoClient copy(c);
    EXPECT_EQ(c.stream().timeout(), 1);
    EXPECT_EQ(copy.stream().timeout(), 1);
    EXPECT_EQ(DexoClient("127.0.0.1", port()).stream().timeout(), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.login("web", "web-pw", nullptr), 110);
    EXPECT_EQ(copy.restore_session("web", "web-pw", nullptr, nullptr), 110);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "receive() timed out: no session init\nreceive() timed out: no session init\n");
}

TEST(DexoClientSettings, AnswerTimeoutFromTheEnvironment) {
    const struct {
        const char* value;  // null: unset
        int want;
    } cases[] = {{nullptr, 15}, {"3", 3}, {"0", 15}, {"-2", 15}, {"3s", 15}, {"", 15}};
    for (const auto& k : cases) {
        if (k.value == nullptr) {
            unsetenv("WYN_CORE_ANSWER_TIMEOUT");
        } else {
            setenv("WYN_CORE_ANSWER_TIMEOUT", k.value, 1);
        }
        EXPECT_EQ(DexoClient::answer_timeout(15), k.want) << (k.value ? k.value : "unset");
    }
    unsetenv("WYN_CORE_ANSWER_TIMEOUT");
}

// Waits until the client's socket shows the end of the core's side of the connection.
bool hang_up_reached(DexoClient& c) {
    pollfd p{};
    p.fd = c.stream().get_fd();
    p.events = POLLRDHUP;
    return poll(&p, 1, 10000) == 1 && (p.revents & POLLRDHUP) != 0;
}

TEST_F(DexoClientSim, HungUpCoreFailsWritesWithoutSignal) {
    // A peer that closed turns the next write into EPIPE; the process must not get SIGPIPE.
    struct sigaction old {};
    sigaction(SIGPIPE, nullptr, &old);
    ASSERT_EQ(old.sa_handler, SIG_DFL);
    for (int round = 0; round < 2; ++round) {
        const bool tls = round == 1;  // the second round over anonymous TLS
        SCOPED_TRACE(tls ? "tls" : "plain");
        start(scenario(std::string(tls ? R"("ssl_type": 2, )" : "") +
                           R"("faults": {"calls": {"rpc_big": {"fault": "close_after_ack"}}})",
                       R"("rpc_big": {"id": "0x7002", "params": ["string"], "answer": []})"),
              tls ? test_ca_tls() : SimCore::Tls());
        DexoClient c("127.0.0.1", port());
        ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
        EXPECT_EQ(c.stream().ssl() != nullptr, tls);
        c.call(0x7002);
        core().wait_for_event("call");
        ASSERT_TRUE(hang_up_reached(c));
        for (int i = 0; i < 3; ++i) {
            c.put_string(std::string(30000, 'x'));
            c.send();
        }
        EXPECT_EQ(c.end_call(), 74);
        EXPECT_TRUE(c.stream().bad());
    }
}

// A terminate sent after the core hung up reaches nobody, although its write goes through:
// the checked close says so, in the clear (an end of file) and over TLS (the core's
// close_notify). close_session and disconnect still answer 0.
TEST_F(DexoClientSim, CheckedCloseSaysWhetherTheTerminateCanHaveReachedTheCore) {
    struct Case {
        const char* what;
        bool hang_up;  // the core hangs up after the answer
        int (DexoClient::*close)();
        int want;
    };
    const Case cases[] = {
        {"core still there", false, &DexoClient::close_session_checked, 0},
        {"core hung up", true, &DexoClient::close_session_checked, EPIPE},
        {"core hung up, unchecked close", true, &DexoClient::close_session, 0},
        {"core hung up, keep", true, &DexoClient::disconnect, 0},
    };
    for (const bool tls : {false, true}) {
        start(scenario(
                  std::string(tls ? R"("ssl_type": 2, )" : "") +
                  R"("faults": {"calls": {"rpc_get_setting": {"fault": "close_after_answer"}}})"),
              tls ? test_ca_tls() : SimCore::Tls());
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(tls ? "tls, " : "plain, ") + k.what);
            DexoClient c("127.0.0.1", port());
            c.request_ssl();
            ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
            ASSERT_EQ(c.stream().ssl() != nullptr, tls);
            // rpc_accounts_list answers in full and the core stays.
            c.call(k.hang_up ? 0x4404 : -0x4055);
            if (k.hang_up) {
                c.put_string("web_lang");
                c.send();
            }
            c.get_int();
            EXPECT_EQ(c.end_call(), 0);
            if (k.hang_up) {
                ASSERT_TRUE(hang_up_reached(c));
            }
            EXPECT_EQ((c.*k.close)(), k.want);
            EXPECT_FALSE(c.is_connected());
        }
        std::vector<std::string> closes;
        core().wait_for([&](const std::string&) {
            closes = core().events("close");
            return !closes.empty();
        });
        ASSERT_EQ(closes.size(), 1u) << "only the core that stayed got a close";
        EXPECT_TRUE(SimCore::has_text(closes[0], "kind", "terminate"));
    }
}

// A terminate that cannot be written fails the checked close, although the link shows no
// close of the core. No core shows this case at will: the client's descriptor is turned into a
// socket whose peer stays open and which can no longer be written to.
TEST_F(DexoClientSim, CheckedCloseFailsWhenTheTerminateCannotBeWritten) {
    start(scenario());
    DexoClient c("127.0.0.1", port());
    ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int fd = c.stream().get_fd();
    ASSERT_EQ(dup2(pair[0], fd), fd);
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    EXPECT_EQ(c.close_session_checked(), EPIPE);
    close(pair[0]);
    close(pair[1]);
}

// The hostile core's answer to 0x4404: one int.
constexpr int kHostileAnswer = 7;

// A core that turns hostile at 0x4404, after the one parameter packet the tests send (at its
// ack when deaf); SSL type 3 has the test CA's certificate.
HostileTlsCore::Options hostile_core(HostileTlsCore::Mode mode, int ssl_type) {
    HostileTlsCore::Options o = HostileTlsCore::Options::at(
        mode, ssl_type, 0x4404, {{'i', std::to_string(kHostileAnswer)}});
    o.parameter_packets = 1;
    const SimCore::Tls tls = test_ca_tls();
    o.cert = tls.cert;
    o.key = tls.key;
    return o;
}

// A core that sends whole rc_data packets without attr_end as fast as the socket takes them:
// a pass of the read always finds data waiting, and each packet has a fresh wait of its own,
// so only the stream's own end or the process deadline can end the answer. Both do, in the
// clear and over TLS, because every pass asks the bound before it looks at the socket.
TEST(DexoClientHostile, FloodOfWholePacketsEndsAtTheStreamsEndOrTheDeadline) {
    const struct {
        const char* what;
        int ssl_type;
        bool deadline;  // else the stream's own end
    } cases[] = {
        {"plain, the stream's own end", 0, false},
        {"plain, the process deadline", 0, true},
        {"tls, the stream's own end", 2, false},
        {"tls, the process deadline", 2, true},
        // Records without data: the library's own retries would read them without end.
        {"tls 1.3, key updates, the stream's own end", 3, false},
        {"tls 1.3, key updates, the process deadline", 3, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        CaseAlarm alarm(k.what, 30);  // the end is 1 s away
        HostileTlsCore core(hostile_core(
            k.ssl_type == 3 ? HostileTlsCore::Mode::key_update_flood : HostileTlsCore::Mode::flood,
            k.ssl_type));
        ASSERT_EQ(core.start(), 0) << core.error();
        // The certificate names localhost.
        DexoClient c(k.ssl_type == 3 ? "localhost" : "127.0.0.1", core.port());
        c.stream().set_timeout(5);  // each packet comes at once: no single wait runs out
        if (k.ssl_type != 0) {
            c.set_ssl_type(k.ssl_type);
        }
        ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
        ASSERT_EQ(c.stream().ssl() != nullptr, k.ssl_type != 0);
        if (k.ssl_type != 0) {
            // A read comes back to the wait's loop after each record: where the core writes the
            // key updates faster than the client takes them, the library's own retries would
            // never come back.
            EXPECT_EQ(SSL_get_mode(c.stream().ssl()) & SSL_MODE_AUTO_RETRY, 0u);
        }
        c.call(0x4404);
        c.put_string("web_lang");
        c.send();
        if (k.deadline) {
            RPC2Stream::set_deadline_after(1);
        } else {
            c.stream().set_end_after(1);
        }
        EXPECT_EQ(c.get_int(), kHostileAnswer);
        const int rc = c.end_call();
        RPC2Stream::set_deadline_after(0);
        EXPECT_EQ(rc, 110);
        EXPECT_TRUE(c.stream().flags() & ef_timedout);
        EXPECT_FALSE(c.stream().bad());
        EXPECT_EQ(c.close_session(), 0);
        core.stop();
        EXPECT_EQ(core.error(), "");
    }
}

// A core that acknowledges the call and then reads nothing: the client's writes fill the
// socket's buffers and then wait within the bound of a wait, as a read does; the write that
// runs out marks the stream timed out, nothing more is written, and the closes still end.
TEST(DexoClientHostile, WriteThatTheCoreDoesNotTakeEndsWithinTheBound) {
    const struct {
        const char* what;
        int ssl_type;
        bool deadline;  // else the stream's timeout
        bool checked;   // the close
    } cases[] = {
        {"plain, the timeout", 0, false, false},
        {"plain, the process deadline, checked close", 0, true, true},
        {"tls, the timeout, checked close", 2, false, true},
        {"tls, the process deadline", 2, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        CaseAlarm alarm(k.what, 30);  // the bound is 1 s
        HostileTlsCore core(hostile_core(HostileTlsCore::Mode::deaf, k.ssl_type));
        ASSERT_EQ(core.start(), 0) << core.error();
        DexoClient c("127.0.0.1", core.port());
        if (k.ssl_type != 0) {
            c.request_ssl();
        }
        ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
        ASSERT_EQ(c.stream().ssl() != nullptr, k.ssl_type != 0);
        // The bound is set once the link is open: the open (over TLS a sanitized handshake at
        // both ends) does not lean on it on a busy machine.
        c.stream().set_timeout(k.deadline ? 0 : 1);
        c.call(0x4404);
        if (k.deadline) {
            RPC2Stream::set_deadline_after(1);
        }
        // Far more than the buffers of a loopback connection hold (some MB).
        const std::string item(30000, 'x');
        int packets = 0;
        while (!c.stream().write_timed_out() && packets < 2000) {
            c.put_string(item);
            c.send();
            ++packets;
        }
        EXPECT_TRUE(c.stream().write_timed_out()) << packets << " packets went out";
        EXPECT_TRUE(c.stream().flags() & ef_timedout);
        EXPECT_FALSE(c.stream().bad());
        RPC2Packet p;
        p.set_code(rc_data);
        EXPECT_EQ(c.stream().send_packet(p), ETIMEDOUT) << "nothing more is written";
        EXPECT_EQ(c.end_call(), 110);
        if (k.checked) {
            EXPECT_EQ(c.close_session_checked(), EPIPE);
            EXPECT_EQ(c.close_fault(), DexoClient::CloseFault::not_written);
        } else {
            EXPECT_EQ(c.close_session(), 0);
        }
        RPC2Stream::set_deadline_after(0);
        EXPECT_FALSE(c.is_connected());
        core.stop();
        EXPECT_EQ(core.error(), "");
    }
}

// Over TLS 1.2 the core asks for a renegotiation just before a complete answer, then reads
// nothing. The client refuses it on every SSL type (type 3 is held to TLS 1.2 by the core):
// the answer is read, and the closing write needs no handshake with a core that would never
// answer one. An OpenSSL core drops the link on the refusal, so the checked close fails.
TEST(DexoClientHostile, RenegotiationAskedBeforeTheAnswerIsRefused) {
    for (const int ssl_type : {1, 2, 3}) {
        SCOPED_TRACE(ssl_type);
        CaseAlarm alarm("renegotiation", 30);
        HostileTlsCore core(hostile_core(HostileTlsCore::Mode::renegotiate, ssl_type));
        ASSERT_EQ(core.start(), 0) << core.error();
        // The certificate names localhost. The client that refuses the renegotiation waits for
        // nothing that the core does not send; one that renegotiated would wait in its closing
        // write, which this bound ends (write_timed_out). It lies beyond what a sanitized
        // handshake at both ends takes on a busy machine.
        DexoClient c(ssl_type == 3 ? "localhost" : "127.0.0.1", core.port());
        c.stream().set_timeout(15);
        c.set_ssl_type(ssl_type);
        ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
        ASSERT_NE(c.stream().ssl(), nullptr);
        EXPECT_EQ(SSL_version(c.stream().ssl()), TLS1_2_VERSION);
        c.call(0x4404);
        c.put_string("web_lang");
        c.send();
        EXPECT_EQ(c.get_int(), kHostileAnswer);
        EXPECT_EQ(c.end_call(), 0);
        EXPECT_TRUE(c.stream().renegotiation_refused());
        EXPECT_EQ(c.close_session_checked(), EPIPE);
        EXPECT_EQ(c.close_fault(), DexoClient::CloseFault::renegotiation_refused);
        EXPECT_FALSE(c.stream().write_timed_out());
        const HostileTlsCore::Outcome o = core.wait_outcome(10000);
        EXPECT_STREQ(HostileTlsCore::name_of(o.renegotiation), "refused");
        core.stop();
        EXPECT_EQ(core.error(), "");
    }
}

// Over TLS 1.3 the core asks for key updates and reads none of the client's own for a while: the
// socket fills, and the client's read, which has to send its KeyUpdate before it reads on, waits
// for room. Once the core reads again the read goes on, and the answer behind them comes whole.
//
// Making and taking apart the 5,000 key updates costs some seconds of processor time under the
// sanitizers, spent within the wait for the answer, and on a busy machine several times that:
// the wait has no end of its own here, and the case's alarm and the core's own end lie well
// beyond what it takes.
TEST(DexoClientHostile, ReadThatHasToWriteFirstWaitsForRoom) {
    CaseAlarm alarm("key updates to a slow reader", 300);
    HostileTlsCore::Options o = hostile_core(HostileTlsCore::Mode::key_update_slow_reader, 3);
    o.seconds = 300;
    HostileTlsCore core(o);
    ASSERT_EQ(core.start(), 0) << core.error();
    DexoClient c("localhost", core.port());  // the certificate names localhost
    c.stream().set_timeout(0);               // the core reads again after 1 s
    c.set_ssl_type(3);
    ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
    ASSERT_NE(c.stream().ssl(), nullptr);
    // A send buffer of a few kB, which the client's KeyUpdates fill within the core's quiet time
    // (left to itself the system lets it grow to some MB).
    const int send_buffer = 4096;
    ASSERT_EQ(
        setsockopt(c.stream().get_fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer),
        0);
    c.call(0x4404);
    c.put_string("web_lang");
    c.send();
    int v = 0;
    EXPECT_EQ(c.stream().try_get_int(v), 0) << c.stream().dump_flags();
    EXPECT_EQ(v, kHostileAnswer);
    EXPECT_EQ(c.end_call(), 0);
    EXPECT_EQ(c.close_session(), 0);
    core.stop();
    EXPECT_EQ(core.error(), "");
}

// Bytes left after an answer that ended leave the stream out of step with the core, and a
// hang-up that has reached the socket ends the link whatever data waits before it: a terminate
// written then may reach nobody, and the checked close says so. The unchecked one answers 0.
TEST(DexoClientHostile, CheckedCloseFailsBehindBytesLeftAndBehindAHangUp) {
    const struct {
        const char* what;
        HostileTlsCore::Mode mode;
        int ssl_type;
    } cases[] = {
        {"plain, a stray byte, the core stays", HostileTlsCore::Mode::stray_byte, 0},
        {"plain, a stray byte and the hang-up", HostileTlsCore::Mode::stray_byte_and_hang_up, 0},
        {"plain, part of a packet and the hang-up", HostileTlsCore::Mode::hang_up_behind_data, 0},
        {"tls, a stray byte, the core stays", HostileTlsCore::Mode::stray_byte, 2},
        {"tls, a stray byte, close_notify and the hang-up",
         HostileTlsCore::Mode::stray_byte_and_hang_up, 2},
        {"tls, part of a packet, close_notify and the hang-up",
         HostileTlsCore::Mode::hang_up_behind_data, 2},
        // The library takes the record and hands back no data: only the socket shows the end.
        {"tls, a record without data and the hang-up",
         HostileTlsCore::Mode::hang_up_behind_a_record, 2},
    };
    for (const auto& k : cases) {
        for (const bool checked : {true, false}) {
            SCOPED_TRACE(std::string(k.what) + (checked ? ", checked" : ", unchecked"));
            CaseAlarm alarm(k.what, 30);
            HostileTlsCore core(hostile_core(k.mode, k.ssl_type));
            ASSERT_EQ(core.start(), 0) << core.error();
            DexoClient c("127.0.0.1", core.port());
            c.stream().set_timeout(5);
            if (k.ssl_type != 0) {
                c.request_ssl();
            }
            ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
            ASSERT_EQ(c.stream().ssl() != nullptr, k.ssl_type != 0);
            c.call(0x4404);
            c.put_string("web_lang");
            c.send();
            EXPECT_EQ(c.get_int(), kHostileAnswer);
            EXPECT_EQ(c.end_call(), 0);
            if (k.mode != HostileTlsCore::Mode::stray_byte) {
                ASSERT_TRUE(hang_up_reached(c));
            }
            if (checked) {
                EXPECT_EQ(c.close_session_checked(), EPIPE);
            } else {
                EXPECT_EQ(c.close_session(), 0);
            }
            core.stop();
            EXPECT_EQ(core.error(), "");
        }
    }
}

// Logs in to a hostile core in the mode behind_answer over SSL type ssl_type and reads the
// answer of its hostile call to its end.
void read_the_hostile_answer(DexoClient& c, int ssl_type) {
    c.stream().set_timeout(5);
    c.set_ssl_type(ssl_type);
    ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
    ASSERT_NE(c.stream().ssl(), nullptr);
    c.call(0x4404);
    c.put_string("web_lang");
    c.send();
    EXPECT_EQ(c.get_int(), kHostileAnswer);
    EXPECT_EQ(c.end_call(), 0);
}

// Over TLS what waits behind the answer is looked at record by record: records without data
// (a key update, a session ticket) leave the link in step, and the checked close looks on
// behind them for data, the core's close_notify, a broken record, part of a record or of a
// handshake message, or more records without data than it takes apart. A renegotiation that
// the client refused fails it. Before the answer and behind it, in its segment; then the core
// reads nothing and stays (no FIN, no reset), so that only what the library makes of the
// records decides, and the close says why it failed. The thread's error queue is left empty.
TEST(DexoClientHostile, CheckedCloseLooksAtEveryRecordBehindTheAnswer) {
    using B = HostileTlsCore::Behind;
    using F = DexoClient::CloseFault;
    const std::vector<B> asked_for{B::key_update_requested};
    const struct {
        const char* what;
        int ssl_type;
        std::vector<B> before, behind;
        F fault;  // what the close found; none: it answered 0
    } cases[] = {
        {"tls 1.3, a key update, close_notify",
         3,
         {},
         {B::key_update, B::close_notify},
         F::hung_up},
        {"tls 1.3, a key update asked for, close_notify",
         3,
         {},
         {B::key_update_requested, B::close_notify},
         F::hung_up},
        {"tls 1.3, a ticket, close_notify", 3, {}, {B::ticket, B::close_notify}, F::hung_up},
        {"tls 1.3, a ticket, a data byte", 3, {}, {B::ticket, B::byte}, F::bytes_left},
        {"tls 1.2, a refused renegotiation, close_notify",
         2,
         {},
         {B::hello_request, B::close_notify},
         F::renegotiation_refused},
        {"tls 1.2 on type 3, a refused renegotiation, close_notify",
         3,
         {},
         {B::hello_request, B::close_notify},
         F::renegotiation_refused},
        {"type 1, part of a record header", 1, {}, {B::header_part}, F::bytes_left},
        {"type 2, part of a record header", 2, {}, {B::header_part}, F::bytes_left},
        {"type 3, part of a record header", 3, {}, {B::header_part}, F::bytes_left},
        {"type 1, a header and 10 of its 32 bytes", 1, {}, {B::record_part}, F::bytes_left},
        {"type 2, a header and 10 of its 32 bytes", 2, {}, {B::record_part}, F::bytes_left},
        {"type 3, a header and 10 of its 32 bytes", 3, {}, {B::record_part}, F::bytes_left},
        // Only the library knows of it: the poll shows nothing.
        {"tls, a byte in the answer's own record",
         2,
         {},
         {B::byte_in_the_answers_record},
         F::bytes_left},
        {"tls, a broken record", 2, {}, {B::broken_record}, F::hung_up},
        {"tls 1.2, a refused renegotiation", 2, {}, {B::hello_request}, F::renegotiation_refused},
        // Only its first record: the check fails at once, without a write that would wait
        // for the rest.
        {"tls 1.3, part of a ticket", 3, {}, {B::ticket_first_record}, F::bytes_left},
        // A key update that the core asked for before the answer goes out when the next
        // handshake record comes in: the peek that writes it leaves that record's message held
        // for the next peek, which finds the ticket cut. Data or an alert do not make it go
        // out, and fail the close as they do without it.
        {"tls 1.3, a key update asked for before, part of a ticket",
         3,
         asked_for,
         {B::ticket_first_record},
         F::bytes_left},
        {"tls 1.3, a key update asked for before, a data byte",
         3,
         asked_for,
         {B::byte},
         F::bytes_left},
        {"tls 1.3, a key update asked for before, close_notify",
         3,
         asked_for,
         {B::close_notify},
         F::hung_up},
        // A core in step that leaves more records without data than the 8 taken apart fails
        // the close: the bound keeps a flood from holding the check. The peeks that write the
        // client's own key updates do not count against it.
        {"tls 1.3, 9 key updates", 3, {}, std::vector<B>(9, B::key_update), F::bytes_left},
        {"tls 1.3, 20 key updates", 3, {}, std::vector<B>(20, B::key_update), F::bytes_left},
        {"tls 1.3, a key update asked for before, 9 key updates", 3, asked_for,
         std::vector<B>(9, B::key_update), F::bytes_left},
        {"tls 1.3, a key update asked for before, 9 tickets", 3, asked_for,
         std::vector<B>(9, B::ticket), F::bytes_left},
        {"tls 1.3, 9 key updates that each ask for one back",
         3,
         {},
         std::vector<B>(9, B::key_update_requested),
         F::bytes_left},
        // In step.
        {"tls 1.3, a ticket", 3, {}, {B::ticket}, F::none},
        {"tls 1.3, two key updates", 3, {}, {B::key_update, B::key_update}, F::none},
        {"tls 1.3, 8 key updates", 3, {}, std::vector<B>(8, B::key_update), F::none},
        {"tls 1.3, a key update asked for before, 8 key updates", 3, asked_for,
         std::vector<B>(8, B::key_update), F::none},
        {"tls 1.3, a key update asked for before, 8 tickets", 3, asked_for,
         std::vector<B>(8, B::ticket), F::none},
        {"tls 1.3, 8 key updates that each ask for one back",
         3,
         {},
         std::vector<B>(8, B::key_update_requested),
         F::none},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        CaseAlarm alarm(k.what, 30);
        HostileTlsCore::Options o = hostile_core(HostileTlsCore::Mode::behind_answer, k.ssl_type);
        o.before = k.before;
        o.behind = k.behind;
        o.stays = true;
        HostileTlsCore core(o);
        ASSERT_EQ(core.start(), 0) << core.error();
        DexoClient c(k.ssl_type == 3 ? "localhost" : "127.0.0.1", core.port());
        read_the_hostile_answer(c, k.ssl_type);
        EXPECT_EQ(c.close_session_checked(), k.fault == F::none ? 0 : EPIPE);
        EXPECT_EQ(c.close_fault(), k.fault) << DexoClient::describe(c.close_fault());
        EXPECT_EQ(c.stream().renegotiation_refused(), k.fault == F::renegotiation_refused);
        EXPECT_FALSE(c.stream().write_timed_out());
        EXPECT_EQ(ERR_peek_error(), 0ul) << ERR_reason_error_string(ERR_peek_error());
        core.stop();
        EXPECT_EQ(core.error(), "");
    }
}

// The client's refusal is an alert that it writes. A core that itself sends the warning
// no_renegotiation, as a peer that refused a renegotiation would, makes the client's library
// end the session (it asked for none): the close fails as after the core's hang-up, and no
// refusal of the client's is named.
TEST(DexoClientHostile, ANoRenegotiationAlertFromTheCoreIsNoRefusal) {
    for (const int ssl_type : {1, 2, 3}) {
        SCOPED_TRACE(ssl_type);
        CaseAlarm alarm("the core's no_renegotiation alert", 30);
        HostileTlsCore::Options o = hostile_core(HostileTlsCore::Mode::behind_answer, ssl_type);
        o.behind = {HostileTlsCore::Behind::no_renegotiation_alert};
        o.stays = true;
        HostileTlsCore core(o);
        ASSERT_EQ(core.start(), 0) << core.error();
        DexoClient c(ssl_type == 3 ? "localhost" : "127.0.0.1", core.port());
        read_the_hostile_answer(c, ssl_type);
        ASSERT_EQ(SSL_version(c.stream().ssl()), TLS1_2_VERSION);
        // The alerts the client reads, as level and description.
        std::vector<std::pair<int, int>> read;
        SSL_set_msg_callback_arg(c.stream().ssl(), &read);
        SSL_set_msg_callback(c.stream().ssl(), [](int write_p, int, int type, const void* buf,
                                                  size_t len, SSL*, void* arg) {
            const unsigned char* b = static_cast<const unsigned char*>(buf);
            if (!write_p && type == SSL3_RT_ALERT && len == 2) {
                static_cast<std::vector<std::pair<int, int>>*>(arg)->emplace_back(b[0], b[1]);
            }
        });
        EXPECT_EQ(c.close_session_checked(), EPIPE);
        const std::vector<std::pair<int, int>> sent{{SSL3_AL_WARNING, SSL_AD_NO_RENEGOTIATION}};
        EXPECT_EQ(read, sent);
        EXPECT_FALSE(c.stream().renegotiation_refused());
        EXPECT_EQ(c.close_fault(), DexoClient::CloseFault::hung_up)
            << DexoClient::describe(c.close_fault());
        EXPECT_EQ(ERR_peek_error(), 0ul) << ERR_reason_error_string(ERR_peek_error());
        core.stop();
        EXPECT_EQ(core.error(), "");
    }
}

// Failed SSL steps leave no reason in the thread's error queue, where a later report would take
// it for its own: after a broken record, where the session refuses every step without a
// reason of its own, and a write after the stream's own shutdown, which the library refuses
// with one ("protocol is shutdown").
TEST(DexoClientHostile, FailedSslStepsLeaveNoErrorBehind) {
    const struct {
        const char* what;
        std::vector<HostileTlsCore::Behind> behind;
        RPC2Stream::LinkCheck link;
        bool shut_down_first;  // the stream's shutdown before the write, else after it
    } cases[] = {
        {"a broken record",
         {HostileTlsCore::Behind::broken_record},
         RPC2Stream::LinkCheck::hung_up,
         false},
        {"a write after the shutdown", {}, RPC2Stream::LinkCheck::in_step, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        CaseAlarm alarm(k.what, 30);
        HostileTlsCore::Options o = hostile_core(HostileTlsCore::Mode::behind_answer, 2);
        o.behind = k.behind;
        o.stays = true;
        HostileTlsCore core(o);
        ASSERT_EQ(core.start(), 0) << core.error();
        DexoClient c("127.0.0.1", core.port());
        read_the_hostile_answer(c, 2);
        ERR_clear_error();
        EXPECT_EQ(c.stream().check_link(), k.link);
        EXPECT_EQ(ERR_peek_error(), 0ul) << ERR_reason_error_string(ERR_peek_error());
        if (k.shut_down_first) {
            EXPECT_EQ(c.stream().ssl_shutdown(), 1);
        }
        RPC2Packet p;
        p.set_code(rc_session_close);
        p.put_int(attr_end, 6);
        EXPECT_EQ(c.stream().send_packet(p), EPIPE);
        EXPECT_EQ(ERR_peek_error(), 0ul) << ERR_reason_error_string(ERR_peek_error());
        if (!k.shut_down_first) {
            EXPECT_LT(c.stream().ssl_shutdown(), 0);
            EXPECT_EQ(ERR_peek_error(), 0ul) << ERR_reason_error_string(ERR_peek_error());
        }
        EXPECT_EQ(c.close_session(), 0);
        core.stop();
        EXPECT_EQ(core.error(), "");
    }
}

// A core that reads on behind its answer, as one waiting for the terminate does, sees whether
// the terminate came. A key update that it asked for before the answer is the client's to send
// during the check, with records without data behind the answer, up to the eight that the check
// takes apart: the core is in step and the close succeeds. A renegotiation that the client
// refused, before the answer or behind it, ends the link for an OpenSSL core, which never reads
// the terminate: the close fails. A handshake message cut inside its 4-byte header is not seen
// (the library keeps those bytes where no call shows them): the close goes ahead, and the core
// takes the terminate.
TEST(DexoClientHostile, CheckedCloseToACoreThatReadsOn) {
    using B = HostileTlsCore::Behind;
    using F = DexoClient::CloseFault;
    const struct {
        const char* what;
        int ssl_type;
        std::vector<B> before, behind;
        F fault;               // what the close found; none: it answered 0
        int header_bytes = 3;  // of a message cut inside its header
    } cases[] = {
        {"tls 1.3, a key update asked for before, a key update behind",
         3,
         {B::key_update_requested},
         {B::key_update},
         F::none},
        {"tls 1.3, a key update asked for before, a ticket behind",
         3,
         {B::key_update_requested},
         {B::ticket},
         F::none},
        {"tls 1.3, a key update asked for before", 3, {B::key_update_requested}, {}, F::none},
        {"tls 1.3, a key update asked for behind", 3, {}, {B::key_update_requested}, F::none},
        {"tls 1.3, a key update asked for before, 8 key updates behind",
         3,
         {B::key_update_requested},
         std::vector<B>(8, B::key_update),
         F::none},
        {"tls 1.3, 8 key updates that each ask for one back",
         3,
         {},
         std::vector<B>(8, B::key_update_requested),
         F::none},
        {"tls 1.3, 2 bytes of a ticket's header", 3, {}, {B::ticket_header_part}, F::none, 2},
        {"tls 1.3, 3 bytes of a ticket's header", 3, {}, {B::ticket_header_part}, F::none, 3},
        {"tls 1.3, 2 bytes of a key update's header",
         3,
         {},
         {B::key_update_header_part},
         F::none,
         2},
        {"tls 1.3, 3 bytes of a key update's header",
         3,
         {},
         {B::key_update_header_part},
         F::none,
         3},
        {"type 2, 2 bytes of a HelloRequest's header",
         2,
         {},
         {B::hello_request_header_part},
         F::none,
         2},
        {"type 1, 3 bytes of a HelloRequest's header",
         1,
         {},
         {B::hello_request_header_part},
         F::none,
         3},
        {"type 1, a renegotiation behind", 1, {}, {B::hello_request}, F::renegotiation_refused},
        {"type 2, a renegotiation behind", 2, {}, {B::hello_request}, F::renegotiation_refused},
        {"type 3 at tls 1.2, a renegotiation behind",
         3,
         {},
         {B::hello_request},
         F::renegotiation_refused},
        {"type 1, a renegotiation before", 1, {B::hello_request}, {}, F::renegotiation_refused},
        {"type 2, a renegotiation before", 2, {B::hello_request}, {}, F::renegotiation_refused},
        {"type 3 at tls 1.2, a renegotiation before",
         3,
         {B::hello_request},
         {},
         F::renegotiation_refused},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        CaseAlarm alarm(k.what, 30);
        HostileTlsCore::Options o = hostile_core(HostileTlsCore::Mode::behind_answer, k.ssl_type);
        o.before = k.before;
        o.behind = k.behind;
        o.header_bytes = k.header_bytes;
        o.reads_on = true;
        HostileTlsCore core(o);
        ASSERT_EQ(core.start(), 0) << core.error();
        DexoClient c(k.ssl_type == 3 ? "localhost" : "127.0.0.1", core.port());
        read_the_hostile_answer(c, k.ssl_type);
        EXPECT_EQ(c.close_session_checked(), k.fault == F::none ? 0 : EPIPE);
        EXPECT_EQ(c.close_fault(), k.fault) << DexoClient::describe(c.close_fault());
        const HostileTlsCore::Outcome out = core.wait_outcome(10000);
        EXPECT_TRUE(out.hostile);
        // The core's own view: the terminate came only where the client said it would.
        EXPECT_EQ(out.terminated, k.fault == F::none);
        EXPECT_STREQ(HostileTlsCore::name_of(out.renegotiation),
                     k.fault == F::none ? "none" : "refused");
        core.stop();
        EXPECT_EQ(core.error(), "");
    }
}

// The session tickets that a TLS 1.3 core sends after the handshake leave the link in step,
// also where no read has taken them apart yet.
TEST(DexoClientHostile, CheckedCloseRightAfterATls13LoginSucceeds) {
    CaseAlarm alarm("tickets", 30);
    HostileTlsCore::Options o = hostile_core(HostileTlsCore::Mode::behind_answer, 3);
    o.behind = {HostileTlsCore::Behind::ticket};  // for TLS 1.3; no call reaches it
    HostileTlsCore core(o);
    ASSERT_EQ(core.start(), 0) << core.error();
    DexoClient c("localhost", core.port());
    c.stream().set_timeout(5);
    c.set_ssl_type(3);
    ASSERT_EQ(c.login("web", "web-pw", nullptr), 0);
    ASSERT_NE(c.stream().ssl(), nullptr);
    EXPECT_EQ(SSL_version(c.stream().ssl()), TLS1_3_VERSION);
    // The tickets have come or are coming (the core sends them once the handshake is done).
    pollfd p{c.stream().get_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(c.close_session_checked(), 0);
    core.stop();
    EXPECT_EQ(core.error(), "");
}

// Whether the client's socket is a connect under way to that port (SYN sent, no answer yet).
bool connect_under_way(uint16_t port) {
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (f == nullptr) {
        return false;
    }
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned local_port = 0, remote_port = 0, state = 0;
        if (std::sscanf(line, " %*d: %*8x:%x %*8x:%x %x", &local_port, &remote_port, &state) == 3) {
            found = remote_port == port && state == 0x02;  // TCP_SYN_SENT
        }
    }
    std::fclose(f);
    return found;
}

// A connect that completes in failure is no connection: the listener goes while the connect
// is under way, and the client's next SYN is refused. The socket then polls writable, and only
// its error tells.
TEST(DexoClientHostile, ConnectThatCompletesInFailureIsNoConnection) {
    CaseAlarm alarm("connect refused while under way", 30);
    std::unique_ptr<FullListener> listener(new FullListener);
    ASSERT_TRUE(listener->ok());
    const uint16_t port = listener->port();
    DexoClient c("127.0.0.1", port);
    c.stream().set_timeout(10);
    int rc = -1;
    std::string line;
    std::thread client([&] {
        ::testing::internal::CaptureStderr();
        rc = c.login("web", "web-pw", nullptr);
        line = ::testing::internal::GetCapturedStderr();
    });
    while (!connect_under_way(port)) {
        usleep(1000);
    }
    listener.reset();
    client.join();
    EXPECT_EQ(rc, 22);
    EXPECT_EQ(line, "connect()\n");
    EXPECT_FALSE(c.is_connected());
    EXPECT_TRUE(c.open_wait_ran_out() == DexoClient::OpenWait::none);
}

TEST_F(DexoClientSim, AcceptWithoutSslTypeStartsNoSslWhateverWasRequested) {
    start(scenario());
    for (const char* login : {"none", "zero"}) {
        DexoClient c("127.0.0.1", port());
        c.request_ssl();
        ASSERT_EQ(c.login(login, "pw", nullptr), 0) << login;
        EXPECT_EQ(c.stream().ssl(), nullptr) << login;
        c.call(0x4404);
        c.put_string("web_lang");
        c.send();
        EXPECT_EQ(c.get_int(), 1) << login;
        EXPECT_EQ(c.end_call(), 0) << login;
        EXPECT_EQ(c.close_session(), 0) << login;
    }
    for (const std::string& line : core().events("login")) {
        EXPECT_TRUE(SimCore::has(line, "ssl_type", 2)) << line;
    }
    for (const std::string& line : core().events("accept")) {
        EXPECT_FALSE(SimCore::has(line, "ssl_type", 2)) << line;
    }
}

TEST_F(DexoClientSim, EndCallOnAClosedClientFailsAtOnce) {
    DexoClient c("127.0.0.1", 1);
    EXPECT_EQ(c.end_call(), 74);
    EXPECT_EQ(c.try_call(0x4404), 22);
}

TEST_F(DexoClientSim, UnresolvedAddressFailsEverySessionOperation) {
    DexoClient c("no-such-host.invalid", 11758);
    EXPECT_EQ(c.login("web", "web-pw", nullptr), 22);
    EXPECT_EQ(c.restore_session("web", "web-pw", nullptr, std::string(32, 'a').c_str()), 22);
    EXPECT_EQ(c.set_address(nullptr, 1), 2);
    EXPECT_NE(c.set_address("no-such-host.invalid", 1), 0);
    EXPECT_EQ(c.connect(), 22);
}

TEST_F(DexoClientSim, CopyConnectsAfreshWithTheSameSettings) {
    start(scenario());
    DexoClient c("127.0.0.1", port());
    c.set_user_login_type();
    ASSERT_EQ(c.login("alice", "alice-pw", nullptr), 0);
    c.close_socket();  // as if the link broke
    DexoClient copy(c);
    EXPECT_FALSE(copy.is_connected());
    EXPECT_EQ(copy.login_type(), 1);
    ASSERT_EQ(copy.open_session(0), 0);
    copy.call(-0x4055);
    EXPECT_EQ(copy.get_int(), 3);
    EXPECT_EQ(copy.end_call(), 0);
    auto logins = core().events("login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_TRUE(SimCore::has(logins[1], "digest_ok", "true")) << logins[1];
    EXPECT_TRUE(SimCore::has(logins[1], "login_type", 1)) << logins[1];
}

// TLS after the accept.

TEST_F(DexoClientSim, AnonymousTlsCarriesTheSession) {
    struct Case {
        const char* login;
        const char* password;
        int type;
    };
    for (const Case& k : {Case{"web", "web-pw", 2}, Case{"tls1", "pw1", 1}}) {
        SCOPED_TRACE(k.type);
        start(scenario(R"("ssl_type": 2)"), test_ca_tls());
        DexoClient c("127.0.0.1", port());
        c.request_ssl();
        ASSERT_EQ(c.login(k.login, k.password, nullptr), 0);
        EXPECT_EQ(c.stream().ssl_type(), k.type);
        EXPECT_NE(c.stream().ssl(), nullptr);
        c.call(0x7001);
        c.put_int(1);
        c.put_time(2);
        c.put_string("3");
        c.stream().put_bytes("4", 1);
        c.put_string(std::string(20000, '5'));
        c.send();
        EXPECT_EQ(c.get_int(), -5);
        EXPECT_EQ(c.get_time(), 1700000000);
        EXPECT_EQ(c.end_call(), 0);
        std::string skey;
        c.get_skey(skey);
        EXPECT_EQ(c.disconnect(), 0);

        std::string tls = core().wait_for_event("tls");
        EXPECT_TRUE(SimCore::has(tls, "ok", "true")) << tls;
        EXPECT_TRUE(SimCore::has_text(tls, "version", "TLSv1.2")) << tls;
        EXPECT_TRUE(SimCore::has_text(tls, "cipher", "ADH-AES256-GCM-SHA384")) << tls;
        EXPECT_TRUE(SimCore::has(core().wait_for_event("login"), "ssl_type", 2));
        EXPECT_TRUE(SimCore::has_text(core().wait_for_event("close"), "kind", "keep"));

        // The restore of that session over TLS too.
        DexoClient back("127.0.0.1", port());
        back.request_ssl();
        ASSERT_EQ(back.restore_session("web", "web-pw", nullptr, skey.c_str()), 0);
        back.call(0x4404);
        back.put_string("web_lang");
        back.send();
        EXPECT_EQ(back.get_int(), 1);
        EXPECT_EQ(back.end_call(), 0);
        EXPECT_EQ(back.close_session(), 0);
    }
}

TEST_F(DexoClientSim, VerifiedTlsChecksCertificateAndHostName) {
    struct Case {
        const char* what;
        const char* host;
        bool own_ca;  // core certificate from the trusted test CA, else self-signed
        int want;
    };
    const Case cases[] = {
        {"trusted CA, right name", "localhost", true, 0},
        {"trusted CA, wrong name", "127.0.0.1", true, 13},
        {"self-signed certificate", "localhost", false, 13},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SimCore::Tls tls = test_ca_tls();
        if (!k.own_ca) {
            std::string dir = std::string(DEXO_TEST_TLS_DIR) + "/self-signed";
            ASSERT_EQ(SimCore::make_tls_files(dir, &tls), 0);
        }
        start(scenario(), tls);
        DexoClient c(k.host, port());
        EXPECT_EQ(c.login("tls3", "pw3", nullptr), k.want);
        if (k.want == 0) {
            EXPECT_EQ(c.stream().ssl_type(), 3);
            c.call(0x4404);
            c.put_string("web_lang");
            c.send();
            EXPECT_EQ(c.get_int(), 1);
            EXPECT_EQ(c.get_string(), "en");
            EXPECT_EQ(c.end_call(), 0);
        } else {
            // The half-made SSL session is gone; the connection closes cleanly.
            EXPECT_EQ(c.stream().ssl(), nullptr);
            EXPECT_TRUE(c.is_connected());
        }
        EXPECT_EQ(c.close_session(), 0);
        std::string line = core().wait_for_event("tls");
        EXPECT_TRUE(SimCore::has(line, "ok", k.want == 0 ? "true" : "false")) << line;
    }
}

// What the client trusts is made once per process, from SSL_CERT_FILE and SSL_CERT_DIR, so
// each of these cases opens its sessions in a process of its own (dexo_link_probe).

// Watches the files and directories of trust stores and counts what was opened there:
// a watched file by its path, a file in a watched directory as "directory/name", and a
// watched directory that was listed by its own path.
class OpenWatch {
  public:
    OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() { close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool watch(const std::string& path) {
        // The closes keep two opens of one file apart: the kernel merges an event with an
        // identical one just before it.
        const int wd = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE);
        if (wd < 0) {
            return false;
        }
        paths_[wd] = path;
        return true;
    }
    // Waits for the next close of path (named as opened() names it), past the events before.
    void wait_for_close_of(const std::string& path) {
        for (;;) {
            pollfd p = {fd_, POLLIN, 0};
            poll(&p, 1, -1);
            alignas(inotify_event) char buf[8192];
            const ssize_t n = read(fd_, buf, sizeof buf);
            for (char* q = buf; n > 0 && q < buf + n;) {
                const inotify_event* e = reinterpret_cast<const inotify_event*>(q);
                const std::string& watched = paths_[e->wd];
                if ((e->mask & IN_CLOSE) != 0 &&
                    (e->len > 0 ? watched + "/" + e->name : watched) == path) {
                    return;
                }
                q += sizeof(inotify_event) + e->len;
            }
        }
    }
    // The opens since the last call, by path.
    std::map<std::string, int> opened() {
        std::map<std::string, int> seen;
        alignas(inotify_event) char buf[8192];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                const inotify_event* e = reinterpret_cast<const inotify_event*>(p);
                if ((e->mask & IN_OPEN) != 0) {
                    const std::string& path = paths_[e->wd];
                    ++seen[e->len > 0 ? path + "/" + e->name : path];
                }
                p += sizeof(inotify_event) + e->len;
            }
        }
        return seen;
    }

  private:
    int fd_;
    std::map<int, std::string> paths_;
};

// Trust stores in a scratch directory: bundle files and hashed directories made of the test
// key material, each certificate under the hash of its subject as OpenSSL names it.
class TrustStores {
  public:
    TrustStores() {
        std::string tmpl = ::testing::TempDir() + "dexo_trust.XXXXXX";
        if (mkdtemp(&tmpl[0]) != nullptr) {
            dir_ = tmpl;
        }
    }
    ~TrustStores() {
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }
    TrustStores(const TrustStores&) = delete;
    TrustStores& operator=(const TrustStores&) = delete;

    // A bundle file holding the PEM files given (none: an empty file); its path.
    std::string bundle(const std::string& name, const std::vector<std::string>& pems) {
        std::ofstream out(path(name));
        for (const std::string& pem : pems) {
            std::ifstream in(pem);
            out << in.rdbuf();
        }
        return path(name);
    }
    // A hashed directory holding the certificates given, each as "<hash><suffix>"; its path.
    std::string hashed_dir(const std::string& name, const std::vector<std::string>& pems,
                           const std::string& suffix = ".0") {
        std::filesystem::create_directory(path(name));
        for (const std::string& pem : pems) {
            std::filesystem::copy_file(pem, path(name) + "/" + subject_hash(pem) + suffix);
        }
        return path(name);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

    static std::string subject_hash(const std::string& pem) {
        unsigned long hash = 0;
        if (FILE* f = fopen(pem.c_str(), "r")) {
            if (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
                hash = X509_subject_name_hash(cert);
                X509_free(cert);
            }
            fclose(f);
        }
        char text[16];
        std::snprintf(text, sizeof text, "%08lx", hash);
        return text;
    }

  private:
    std::string dir_;
};

// What dexo_link_probe printed: the result of each session's open and its SSL type after it.
std::vector<std::string> probe_link(const std::map<std::string, std::string>& env,
                                    const std::string& workdir, std::string* err) {
    // A bound that a busy machine cannot reach; the cases are not about time.
    const CgiResult r = run_cgi(DEXO_LINK_PROBE, env, "", workdir, 120);
    *err = r.err;
    std::vector<std::string> lines;
    if (r.status != 0) {
        lines.push_back("exit " + std::to_string(r.status));
        return lines;
    }
    size_t from = 0;
    for (size_t nl; (nl = r.out.find('\n', from)) != std::string::npos; from = nl + 1) {
        lines.push_back(r.out.substr(from, nl - from));
    }
    return lines;
}

const char* const ca = DEXO_TEST_TLS_DIR "/ca.pem";
const char* const ca_expired = DEXO_TEST_TLS_DIR "/ca-expired.pem";
const char* const self_signed = DEXO_TEST_TLS_DIR "/self-signed-cert.pem";

TEST(DexoClientTrust, VerifiedTlsReadsTheBundleOnlyForAnIssuerThatTheDirectoryLacks) {
    enum Core { ca_signed, behind_intermediate, behind_expired_intermediate, self_signed_core };
    struct Case {
        const char* what;
        Core core;
        const char* host;
        const char* bundle;  // the name of SSL_CERT_FILE among the stores below
        const char* dir;     // SSL_CERT_DIR, the same way (names joined by ':')
        int sessions;
        const char* want;  // the probe's line for every session
        int bundle_opens;  // times the bundle file was opened in the whole process
    };
    const Case cases[] = {
        {"the CA in the bundle only, the directory empty", ca_signed, "localhost", "ca.pem",
         "empty", 1, "0 3", 1},
        {"the CA in the bundle only, the directory holding another", ca_signed, "localhost",
         "ca.pem", "self-signed", 1, "0 3", 1},
        {"the CA in the directory only, the bundle empty", ca_signed, "localhost", "empty.pem",
         "ca", 1, "0 3", 0},
        {"the CA in the directory only, the bundle holding another", ca_signed, "localhost",
         "self-signed.pem", "ca", 1, "0 3", 0},
        {"the CA in the bundle and in the directory", ca_signed, "localhost", "ca.pem", "ca", 1,
         "0 3", 0},
        {"the CA in the second directory of the list", ca_signed, "localhost", "empty.pem",
         "empty:ca", 1, "0 3", 0},
        // The hashed lookup stops at the first number missing; the directory as a store does
        // not.
        {"the CA in the directory as <hash>.1 alone", ca_signed, "localhost", "empty.pem",
         "ca-second", 1, "0 3", 0},
        {"an expired copy of the CA in the directory, the CA in the bundle", ca_signed, "localhost",
         "ca.pem", "ca-expired", 1, "0 3", 1},
        {"an expired copy of the CA in the directory, nothing in the bundle", ca_signed,
         "localhost", "empty.pem", "ca-expired", 1, "13 0", 1},
        // Read first, as it once was, the bundle's expired copy hid the directory's CA.
        {"an expired copy of the CA in the bundle, the CA in the directory", ca_signed, "localhost",
         "ca-expired.pem", "ca", 1, "0 3", 0},
        {"an intermediate that the core sends, the CA in the directory", behind_intermediate,
         "localhost", "garbage.pem", "ca", 1, "0 3", 0},
        {"an intermediate that the core sends, the CA in the bundle only", behind_intermediate,
         "localhost", "ca.pem", "empty", 1, "0 3", 1},
        {"an expired intermediate that the core sends, a valid one and the CA in the bundle",
         behind_expired_intermediate, "localhost", "intermediate-and-ca.pem", "empty", 1, "0 3", 1},
        {"a self-signed core certificate in the directory", self_signed_core, "localhost", "ca.pem",
         "self-signed", 1, "0 3", 0},
        {"a self-signed core certificate in the bundle only", self_signed_core, "localhost",
         "self-signed.pem", "ca", 1, "0 3", 1},
        {"a self-signed core certificate that nothing trusts", self_signed_core, "localhost",
         "ca.pem", "ca", 1, "13 0", 1},
        {"a CA that nothing trusts", ca_signed, "localhost", "self-signed.pem", "self-signed", 1,
         "13 0", 1},
        {"a wrong host name, the CA in the directory", ca_signed, "127.0.0.1", "empty.pem", "ca", 1,
         "13 0", 0},
        {"a wrong host name, the CA in the bundle", ca_signed, "127.0.0.1", "ca.pem", "empty", 1,
         "13 0", 1},
        {"two sessions, the CA in the bundle only", ca_signed, "localhost", "ca.pem", "empty", 2,
         "0 3", 1},
        {"two sessions, a CA that nothing trusts", ca_signed, "localhost", "empty.pem", "empty", 2,
         "13 0", 1},
    };

    TrustStores stores;
    ASSERT_FALSE(stores.dir().empty());
    stores.bundle("ca.pem", {ca});
    stores.bundle("ca-expired.pem", {ca_expired});
    stores.bundle("intermediate-and-ca.pem", {DEXO_TEST_TLS_DIR "/inter-ca.pem", ca});
    stores.bundle("self-signed.pem", {self_signed});
    stores.bundle("empty.pem", {});
    std::ofstream(stores.path("garbage.pem")) << "-----BEGIN CERTIFICATE-----\nnot one\n";
    stores.hashed_dir("empty", {});
    stores.hashed_dir("ca", {ca});
    stores.hashed_dir("ca-second", {ca}, ".1");
    stores.hashed_dir("ca-expired", {ca_expired});
    stores.hashed_dir("self-signed", {self_signed});

    const std::string tls = DEXO_TEST_TLS_DIR;
    std::map<Core, std::unique_ptr<SimCore>> cores;
    cores[ca_signed].reset(new SimCore(scenario(), test_ca_tls()));
    cores[behind_intermediate].reset(new SimCore(
        scenario(), {tls + "/chained-chain.pem", tls + "/chained-key.pem", tls + "/dh.pem"}));
    cores[behind_expired_intermediate].reset(new SimCore(
        scenario(),
        {tls + "/chained-expired-chain.pem", tls + "/chained-key.pem", tls + "/dh.pem"}));
    cores[self_signed_core].reset(new SimCore(
        scenario(),
        {tls + "/self-signed-cert.pem", tls + "/self-signed-key.pem", tls + "/dh.pem"}));
    for (auto& core : cores) {
        ASSERT_EQ(core.second->start(), 0) << core.second->error();
    }

    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string dirs;
        for (std::string rest = k.dir; !rest.empty();) {
            const size_t colon = rest.find(':');
            dirs += (dirs.empty() ? "" : ":") + stores.path(rest.substr(0, colon));
            rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        }
        const std::string bundle = stores.path(k.bundle);
        OpenWatch watch;
        ASSERT_TRUE(watch.watch(bundle));
        std::string err;
        const std::vector<std::string> lines =
            probe_link({{"SSL_CERT_FILE", bundle},
                        {"SSL_CERT_DIR", dirs},
                        {"PROBE_HOST", k.host},
                        {"PROBE_PORT", std::to_string(cores[k.core]->port())},
                        {"PROBE_LOGIN", "tls3"},
                        {"PROBE_PASSWORD", "pw3"},
                        {"PROBE_SESSIONS", std::to_string(k.sessions)}},
                       stores.dir(), &err);
        EXPECT_EQ(lines, std::vector<std::string>(k.sessions, k.want)) << err;
        EXPECT_EQ(watch.opened()[bundle], k.bundle_opens);
    }
}

TEST(DexoClientTrust, ASessionWhoseSearchRanBeforeAnotherThreadReadTheBundleSearchesAgain) {
    // The bundle is a FIFO, so the read that the first session starts (the self-signed core's
    // certificate is in no directory) lasts until the test writes into it. The second session
    // starts meanwhile and finds only the directory's expired copy of its CA, seen by the
    // open of that file; it waits for the first session's read rather than reading the bundle
    // itself, and must then search again to find the valid CA that the bundle brought.
    CaseAlarm alarm("two sessions beside one read of the bundle", 120);
    TrustStores stores;
    ASSERT_FALSE(stores.dir().empty());
    const std::string bundle = stores.path("bundle");
    const std::string go = stores.path("go");
    ASSERT_EQ(mkfifo(bundle.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    const std::string dir = stores.hashed_dir("ca-expired", {ca_expired});
    const std::string expired_copy = dir + "/" + TrustStores::subject_hash(ca_expired) + ".0";
    const std::string tls = DEXO_TEST_TLS_DIR;
    SimCore self_signed_core(
        scenario(), {tls + "/self-signed-cert.pem", tls + "/self-signed-key.pem", tls + "/dh.pem"});
    SimCore ca_signed_core(scenario(), test_ca_tls());
    ASSERT_EQ(self_signed_core.start(), 0) << self_signed_core.error();
    ASSERT_EQ(ca_signed_core.start(), 0) << ca_signed_core.error();
    OpenWatch watch;
    ASSERT_TRUE(watch.watch(dir));

    std::vector<std::string> lines;
    std::string err;
    std::thread probe([&] {
        lines = probe_link({{"SSL_CERT_FILE", bundle},
                            {"SSL_CERT_DIR", dir},
                            {"PROBE_HOST", "localhost"},
                            {"PROBE_PORT", std::to_string(self_signed_core.port())},
                            {"PROBE_SECOND_PORT", std::to_string(ca_signed_core.port())},
                            {"PROBE_LOGIN", "tls3"},
                            {"PROBE_PASSWORD", "pw3"},
                            {"PROBE_SECOND_AFTER", go}},
                           stores.dir(), &err);
    });
    // Each open waits for the probe to open the other end.
    const int bundle_fd = open(bundle.c_str(), O_WRONLY);
    EXPECT_GE(bundle_fd, 0);
    close(open(go.c_str(), O_WRONLY));
    watch.wait_for_close_of(expired_copy);
    std::string pems;
    for (const char* pem : {self_signed, ca}) {
        std::ifstream in(pem);
        pems.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(write(bundle_fd, pems.data(), pems.size()), static_cast<ssize_t>(pems.size()));
    close(bundle_fd);
    probe.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"0 3", "0 3"})) << err;
}

TEST(DexoClientTrust, AnonymousTlsReadsNoTrustStore) {
    TrustStores stores;
    ASSERT_FALSE(stores.dir().empty());
    const std::string bundle = stores.bundle("ca.pem", {ca});
    const std::string dir = stores.hashed_dir("ca", {ca});
    SimCore core(scenario(R"("ssl_type": 2)"), test_ca_tls());
    ASSERT_EQ(core.start(), 0) << core.error();
    struct Case {
        const char* login;
        const char* password;
        const char* want;
    };
    for (const Case& k : {Case{"web", "web-pw", "0 2"}, Case{"tls1", "pw1", "0 1"}}) {
        SCOPED_TRACE(k.login);
        OpenWatch watch;
        ASSERT_TRUE(watch.watch(bundle));
        ASSERT_TRUE(watch.watch(dir));
        std::string err;
        const std::vector<std::string> lines =
            probe_link({{"SSL_CERT_FILE", bundle},
                        {"SSL_CERT_DIR", dir},
                        {"PROBE_HOST", "localhost"},
                        {"PROBE_PORT", std::to_string(core.port())},
                        {"PROBE_LOGIN", k.login},
                        {"PROBE_PASSWORD", k.password}},
                       stores.dir(), &err);
        EXPECT_EQ(lines, std::vector<std::string>{k.want}) << err;
        EXPECT_EQ(watch.opened(), (std::map<std::string, int>{}));
    }
}

TEST_F(DexoClientSim, AcceptNamingUnknownSslTypeGivesTwentyTwo) {
    start(scenario());
    DexoClient c("127.0.0.1", port());
    EXPECT_EQ(c.login("tls4", "pw4", nullptr), 22);
    EXPECT_EQ(c.stream().ssl(), nullptr);
    EXPECT_TRUE(c.is_connected());
    EXPECT_EQ(c.close_session(), 0);
}

// Byte-exact requests, read by a scripted peer that answers each packet from a list.

class ScriptedPeer {
  public:
    explicit ScriptedPeer(std::vector<std::vector<uint8_t>> replies)
        : replies_(std::move(replies)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        if (thread_.joinable())
            thread_.join();
        close(listener_);
    }
    uint16_t port() const { return port_; }
    // Every packet the client sent, once it hung up.
    const std::vector<std::vector<uint8_t>>& received() {
        if (thread_.joinable())
            thread_.join();
        return received_;
    }

  private:
    void serve() {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        size_t next = 0;
        auto reply = [&] {
            if (next < replies_.size()) {
                send(fd, replies_[next].data(), replies_[next].size(), MSG_NOSIGNAL);
                ++next;
            }
        };
        reply();  // the session init
        for (;;) {
            uint8_t h[4];
            if (recv(fd, h, 4, MSG_WAITALL) != 4)
                break;
            std::vector<uint8_t> p(h, h + 4);
            size_t len = (size_t(h[2]) << 8) | h[3];
            if (len > 4) {
                p.resize(len);
                if (recv(fd, p.data() + 4, len - 4, MSG_WAITALL) != ssize_t(len - 4))
                    break;
            }
            received_.push_back(p);
            reply();
        }
        close(fd);
    }

    std::vector<std::vector<uint8_t>> replies_;
    std::vector<std::vector<uint8_t>> received_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

using Bytes = std::vector<uint8_t>;

Bytes packet(uint8_t code, std::initializer_list<Bytes> attrs) {
    Bytes b = {code, 35, 0, 0};
    for (const Bytes& a : attrs) b.insert(b.end(), a.begin(), a.end());
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    return b;
}

Bytes attr(uint8_t code, Bytes data) {
    Bytes b(data.size() + 4, 0);
    b[0] = code;
    b[3] = static_cast<uint8_t>(data.size() + 4);
    std::copy(data.begin(), data.end(), b.begin() + 4);
    return b;
}

Bytes seq16(uint8_t from) {
    Bytes b;
    for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(from + i));
    return b;
}

Bytes md5(const Bytes& challenge, const std::string& password) {
    Bytes in = challenge;
    in.insert(in.end(), password.begin(), password.end());
    Bytes out(16);
    unsigned n = 16;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

TEST(DexoClientWire, LoginCallAndCloseBytes) {
    const Bytes id = seq16(0), challenge = seq16(0x40);
    const Bytes init = packet(rc_session_init, {attr(6, id), attr(8, challenge)});
    const Bytes accept = packet(rc_access_accept, {attr(1, {0, 0, 0, 1})});
    const Bytes ack = packet(rc_data, {attr(3, {0, 0, 0x44, 0x04})});
    const Bytes answer = packet(rc_data, {attr(5, {0, 0, 0, 7}), attr(4, {0, 0, 0, 0})});
    ScriptedPeer peer({init, accept, ack, answer});
    {
        DexoClient c("127.0.0.1", peer.port());
        ASSERT_EQ(c.login("joe", "secret", "10.0.0.1"), 0);
        std::string skey;
        c.get_session_key(skey);
        EXPECT_EQ(skey, "000102030405060708090a0b0c0d0e0f");
        int kind = 0;
        EXPECT_EQ(c.last_reply().code(), rc_access_accept);
        EXPECT_EQ(c.last_reply().get_int(attr_login_type, kind), 0);
        EXPECT_EQ(kind, 1);
        c.call(0x4404);
        c.put_string("k");
        c.send();
        EXPECT_EQ(c.get_int(), 7);
        EXPECT_EQ(c.end_call(), 0);
        EXPECT_EQ(c.disconnect(), 0);
        EXPECT_EQ(c.disconnect(), 22);
    }
    const auto& got = peer.received();
    ASSERT_EQ(got.size(), 4u);
    // Keyed attributes in code order: login, digest, challenge, ssl type 0, client ip reversed.
    EXPECT_EQ(got[0], packet(rc_access_request,
                             {attr(2, {'j', 'o', 'e'}), attr(7, {1, 0, 0, 10}), attr(8, challenge),
                              attr(9, md5(challenge, "secret")), attr(10, {0, 0, 0, 0})}));
    EXPECT_EQ(got[1],
              (Bytes{0xC9, 0x23, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x08, 0x00, 0x00, 0x44, 0x04}));
    EXPECT_EQ(got[2], packet(rc_data, {attr(5, {'k'})}));
    EXPECT_EQ(got[3],
              (Bytes{0xCB, 0x23, 0x00, 0x0C, 0x04, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01}));
}

TEST(DexoClientWire, RestoreAndTerminateBytes) {
    const Bytes id = seq16(0x80);
    // No challenge: the restore digests the session id of the init.
    ScriptedPeer peer({packet(rc_session_init, {attr(6, id)}), packet(rc_access_accept, {})});
    {
        DexoClient c("127.0.0.1", peer.port());
        c.set_card_login_type();
        ASSERT_EQ(c.restore_session("web", "pw", nullptr, "000102030405060708090A0B0C0D0E0F"), 0);
        std::string skey;
        c.get_skey(skey);
        EXPECT_EQ(skey, "000102030405060708090a0b0c0d0e0f");
        EXPECT_EQ(c.close_session(), 0);
    }
    const auto& got = peer.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], packet(rc_access_request,
                             {attr(1, {0, 0, 0, 2}), attr(2, {'w', 'e', 'b'}), attr(6, seq16(0)),
                              attr(7, {0, 0, 0, 0}), attr(8, id), attr(9, md5(id, "pw"))}));
    EXPECT_EQ(got[1],
              (Bytes{0xCB, 0x23, 0x00, 0x0C, 0x04, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x06}));
}

TEST(DexoClientWire, BadSessionInitsGiveSeventyFour) {
    struct Case {
        const char* what;
        Bytes init;
    };
    const Case cases[] = {
        {"wrong version", Bytes{0xC0, 0x22, 0x00, 0x18, 6, 0, 0,  20, 0,  1,  2,  3,
                                4,    5,    6,    7,    8, 9, 10, 11, 12, 13, 14, 15}},
        {"wrong code", packet(rc_data, {attr(6, seq16(0))})},
        {"session id of 15 bytes", packet(rc_session_init, {attr(6, Bytes(15, 1))})},
        {"no session id", packet(rc_session_init, {attr(8, seq16(0))})},
    };
    for (const Case& k : cases) {
        ScriptedPeer peer({k.init});
        DexoClient c("127.0.0.1", peer.port());
        EXPECT_EQ(c.login("a", "b", nullptr), 74) << k.what;
        EXPECT_FALSE(c.is_connected()) << k.what;
    }
    // An answer that is neither accept nor reject.
    ScriptedPeer peer({packet(rc_session_init, {attr(6, seq16(0))}), packet(rc_data, {})});
    DexoClient c("127.0.0.1", peer.port());
    EXPECT_EQ(c.login("a", "b", nullptr), 74);
}

// Each failure of a session open or restore writes its own line on standard error.
TEST(DexoClientWire, SessionFailuresWriteTheirLines) {
    const Bytes good_init = packet(rc_session_init, {attr(6, seq16(0))});
    const Bytes old_version = {0xC0, 0x22, 0x00, 0x18, 6, 0, 0,  20, 0,  1,  2,  3,
                               4,    5,    6,    7,    8, 9, 10, 11, 12, 13, 14, 15};
    const Bytes wrong_code = packet(rc_data, {attr(6, seq16(0))});
    const Bytes reject = packet(rc_access_reject, {});
    const Bytes other = packet(rc_data, {});
    const Bytes ssl4 = packet(rc_access_accept, {attr(10, {0, 0, 0, 4})});
    struct Case {
        bool restore;
        std::vector<Bytes> replies;
        int want;
        const char* line;
    };
    const Case cases[] = {
        {false, {old_version}, 74, "version(34) != RPC2::rpc2_version\n"},
        {false, {wrong_code}, 74, "code(200) != rc_session_init\n"},
        {false, {packet(rc_session_init, {})}, 74, "rp->get || size != 16\n"},
        {false, {good_init, reject}, 13, "code == rc_access_reject\n"},
        {false,
         {good_init, other},
         74,
         "code(200) != rc_access_reject and code != rc_access_accept\n"},
        {false, {good_init, ssl4}, 22, "rv(22) != 0\n"},
        {true, {old_version}, 74, "version() != RPC2::rpc2_version (34 vs 35)\n"},
        {true, {wrong_code}, 74, "code(200) != rc_session_init\n"},
        {true, {good_init, reject}, 13, "code == rc_access_reject\n"},
        {true, {good_init, other}, 74, "code != rc_access_accept\n"},
        {true, {good_init, ssl4}, 22, "ssl_connect\n"},
        // A core that accepts and never answers: the wait ends after the stream's timeout.
        {false, {}, 110, "receive() timed out: no session init\n"},
        {false, {good_init}, 110, "receive() timed out: no answer to the access request\n"},
        {true, {}, 110, "receive() timed out: no session init\n"},
        {true, {good_init}, 110, "receive() timed out: no answer to the access request\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        ScriptedPeer peer(k.replies);
        DexoClient c("127.0.0.1", peer.port());
        c.stream().set_timeout(1);
        ::testing::internal::CaptureStderr();
        int rc =
            k.restore ? c.restore_session("a", "b", nullptr, nullptr) : c.login("a", "b", nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.line);
        EXPECT_EQ(rc, k.want);
        EXPECT_EQ(c.is_connected(), k.want == 22) << "only a failed SSL start stays connected";
    }
    DexoClient nowhere("no-such-host.invalid", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(nowhere.login("a", "b", nullptr), 22);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "connect()\n");
}

TEST(DexoClientWire, LoginThatNoAttributeHoldsFailsTheOpen) {
    // Left out of the request, the login would leave the core to refuse an empty one.
    const std::string login(RPC2Attribute::max_data + 1, 'x');
    for (bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "open");
        ScriptedPeer peer({packet(rc_session_init, {attr(6, seq16(0))})});
        {
            DexoClient c("127.0.0.1", peer.port());
            c.stream().set_timeout(1);
            ::testing::internal::CaptureStderr();
            const int rc = restore ? c.restore_session(login.c_str(), "b", nullptr, nullptr)
                                   : c.login(login.c_str(), "b", nullptr);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "put(attr_login) != 0\n");
            EXPECT_EQ(rc, 22);
            EXPECT_FALSE(c.is_connected());
        }
        EXPECT_TRUE(peer.received().empty());
    }
}

TEST(DexoClientWire, SocketSendsWithoutDelay) {
    // A request goes out as small writes before a read: Nagle's algorithm would hold them back.
    ScriptedPeer peer({packet(rc_session_init, {attr(6, seq16(0))}), packet(rc_access_accept, {})});
    DexoClient c("127.0.0.1", peer.port());
    ASSERT_EQ(c.login("a", "b", nullptr), 0);
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(getsockopt(c.stream().get_fd(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    EXPECT_NE(on, 0);
    EXPECT_EQ(c.disconnect(), 0);
}

TEST(DexoClientKey, HexFormBothWays) {
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    char text[33];
    DexoClient::key_to_hex(key, text);
    EXPECT_STREQ(text, "000102030405060708090a0b0c0d0e0f");
    struct Case {
        const char* text;
        int want;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", 0},      {"000102030405060708090A0B0C0D0E0F", 0},
        {"000102030405060708090a0b0c0d0e0fEXTRA", 0}, {"000102030405060708090a0b0c0d0e0", 22},
        {"000102030405060708090a0b0c0d0eXY", 22},     {"", 22},
    };
    for (const Case& k : cases) {
        uint8_t out[16];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(DexoClient::hex_to_key(out, k.text), k.want) << k.text;
        if (k.want == 0) {
            EXPECT_EQ(memcmp(out, key, 16), 0) << k.text;
        } else {
            EXPECT_EQ(out[0], 0xEE) << k.text;  // all or nothing
        }
    }
    EXPECT_EQ(DexoClient::client_ip_word("10.0.0.1"), 0x0100000A);
    EXPECT_EQ(DexoClient::client_ip_word("not an address"), 0);
    EXPECT_EQ(DexoClient::client_ip_word(nullptr), 0);
}

}  // namespace
}  // namespace WYN
