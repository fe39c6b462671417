// selfcare run as the web server runs it: one process per request with a CGI environment,
// GET and POST, against the simulated core. Each case checks the exact response head and what
// the core's ledger shows for that request: the sessions restored, kept and terminated.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cgi/testing/unclean_ends.h"
#include "tests/support/cgi_process.h"
#include "tests/support/full_listener.h"
#include "tests/support/hostile_tls_core.h"
#include "tests/support/sim_core.h"

namespace WYN {
namespace {

const char kAlice[] = "0a0b0c0d0e0f101112131415161718ff";  // 25-item record: start page
const char kBob[] = "1a0b0c0d0e0f101112131415161718ff";    // 22-item record: user_info
const char kCarol[] = "2a0b0c0d0e0f101112131415161718ff";  // logs out
const char kUnknown[] = "ffffffffffffffffffffffffffffffff";
const char kHtml[] = "Content-Type: text/html; charset=UTF-8\n";
// The head of a rendered page, which the browser may not keep.
const char kPage[] = "Content-Type: text/html; charset=UTF-8\nCache-Control: no-store\n";
const char kRedirect[] = "Content-Type: text/html; charset=UTF-8\nLocation: webgate\n\n";
// The logout's redirect also asks the browser to drop the pages it keeps of the site.
const char kLogout[] =
    "Content-Type: text/html; charset=UTF-8\nLocation: webgate\nClear-Site-Data: \"cache\"\n\n";

// settings: the core's settings object; faults: the call faults.
std::string scenario(const std::string& settings, const std::string& faults = "{}") {
    return R"({"web_account": {"login": "webservice", "password": "web-secret"},
 "subscribers": [
  {"login": "alice", "password": "a", "login_type": 3, "int_status": 1,
   "info": {"id": 101, "basic_account": 5001, "balance": 12.5, "credit": 100.0,
            "full_name": "AT&T <script>alert(1)</script>", "vat_rate": 0.18},
   "accounts": [[5001, 12.5, 0.0], [5002, -3.25, 50.0]]},
  {"login": "bob", "password": "b", "login_type": 3, "user_info_layout": 22,
   "info": {"id": 102, "basic_account": 5003, "is_blocked": 2, "full_name": "Bob Blocked"}},
  {"login": "carol", "password": "c", "login_type": 3}],
 "sessions": [{"skey": ")" +
           std::string(kAlice) + R"(", "login": "alice"},
              {"skey": ")" +
           kBob + R"(", "login": "bob"},
              {"skey": ")" +
           kCarol + R"(", "login": "carol"}],
 "settings": )" +
           settings + R"(, "faults": {"calls": )" + faults + "}}";
}

class SelfcareProgram {
  public:
    explicit SelfcareProgram(SimCore& core) : core_(core) {
        char tmpl[] = "/tmp/wyn-selfcare-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~SelfcareProgram() {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
            perror("rm");
        }
    }

    // Writes the web configuration file; extra lines are appended to the standard ones. port
    // and host: the core's, unless others are given.
    void configure(const std::string& extra = "", int port = 0,
                   const std::string& host = "127.0.0.1") {
        std::ofstream(dir_ + "/web5.cfg")
            << "core_host = " << host << "\ncore_port = " << (port != 0 ? port : core_.port())
            << "\nweb_login = webservice\nweb_password = web-secret\n"
            << extra;
    }

    // Variables added to the environment of every request.
    void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }
    // A later request still running after this many seconds is ended (status -1).
    void set_alarm(unsigned seconds) { alarm_ = seconds; }

    // Runs one request; ledger() then holds the lines this request added. input_closed: the
    // program starts with standard input closed, as some supervisors start it.
    CgiResult request(const std::string& method, const std::string& query,
                      const std::string& remote_addr = "10.1.2.3", bool input_closed = false) {
        const size_t before = core_.ledger().size();
        std::map<std::string, std::string> env = {
            {"REQUEST_METHOD", method},
            {"REMOTE_ADDR", remote_addr},
            {"HTTP_HOST", "127.0.0.1:8080"},
            {"REQUEST_URI", "/selfcare"},
            {"WYN5_WEB_CONFIG", dir_ + "/web5.cfg"},
            {"SCRIPT_NAME", "/selfcare"},
        };
        env.insert(extra_env_.begin(), extra_env_.end());
        std::string body;
        if (method == "GET") {
            env["QUERY_STRING"] = query;
        } else {
            body = query;
            env["CONTENT_LENGTH"] = std::to_string(body.size());
            env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
        }
        CgiResult r = run_cgi(WYN_SELFCARE_BIN, env, body, WYN_WEB_DIR, alarm_, input_closed);
        // Every connection of the request has ended once the core logged its disconnect.
        lines_ = core_.lines_once_closed(before);
        return r;
    }

    std::vector<std::string> events(const std::string& ev) const {
        std::vector<std::string> out;
        for (const std::string& line : lines_) {
            if (SimCore::has(line, "ev", SimCore::json_quote(ev))) {
                out.push_back(line);
            }
        }
        return out;
    }

    // "restore:<key>:<accepted>", "close:<kind>:<skey>", "login:<login>:<accepted>" in order.
    std::vector<std::string> sessions() const {
        std::vector<std::string> out;
        for (const std::string& line : lines_) {
            if (SimCore::has(line, "ev", "\"restore\"")) {
                out.push_back(std::string("restore:") + field(line, "key") + ":" +
                              (SimCore::has(line, "accepted", "true") ? "yes" : "no"));
            } else if (SimCore::has(line, "ev", "\"login\"")) {
                out.push_back(std::string("login:") + field(line, "login") + ":" +
                              (SimCore::has(line, "accepted", "true") ? "yes" : "no"));
            } else if (SimCore::has(line, "ev", "\"close\"")) {
                out.push_back(std::string("close:") + field(line, "kind") + ":" +
                              field(line, "skey"));
            }
        }
        return out;
    }

  private:
    // The text value of "key":"..." in a ledger line.
    static std::string field(const std::string& line, const std::string& key) {
        const std::string marker = "\"" + key + "\":\"";
        const size_t at = line.find(marker);
        if (at == std::string::npos) {
            return "";
        }
        const size_t start = at + marker.size();
        return line.substr(start, line.find('"', start) - start);
    }

    SimCore& core_;
    std::string dir_;
    std::vector<std::string> lines_;
    std::map<std::string, std::string> extra_env_;
    unsigned alarm_ = 120;
};

TEST(SelfcareProgramTest, RequestsAndTheSessionsTheyLeave) {
    SimCore core(scenario(R"({"web_lang": "de"})"));
    ASSERT_EQ(core.start(), 0) << core.error();
    SelfcareProgram selfcare(core);
    selfcare.configure("web_lang = 'en'\n");  // no language lookup: only the session shows

    const std::string k = std::string("skey=") + kAlice;
    struct Case {
        const char* name;
        const char* method;
        std::string query;
        std::string head;      // the response starts with exactly this
        std::string contains;  // and holds this
        int status;
        std::vector<std::string> sessions;
    } cases[] = {
        {"no skey: restore of 32 zeros refused, redirect",
         "GET",
         "",
         kRedirect,
         "",
         0,
         {"restore:00000000000000000000000000000000:no"}},
        {"unknown skey: redirect",
         "GET",
         std::string("skey=") + kUnknown,
         kRedirect,
         "",
         0,
         {std::string("restore:") + kUnknown + ":no"}},
        {"short skey padded with zeros",
         "GET",
         "skey=0a0b",
         kRedirect,
         "",
         0,
         {"restore:0a0b0000000000000000000000000000:no"}},
        {"no cmd runs user_info and keeps the session",
         "GET",
         std::string("skey=") + kBob,
         std::string(kPage) + "\n<!DOCTYPE html",
         "Bob Blocked",
         0,
         {std::string("restore:") + kBob + ":yes", std::string("close:keep:") + kBob}},
        {"POST user_reports",
         "POST",
         "cmd=user_reports&" + k,
         std::string(kPage) + "\n<!DOCTYPE html",
         "5002",
         0,
         {std::string("restore:") + kAlice + ":yes", std::string("close:keep:") + kAlice}},
        {"POST body split over lines",
         "POST",
         "cmd=user_reports\n&" + k + "\n",
         std::string(kPage) + "\n<!DOCTYPE html",
         "-3.25",
         0,
         {std::string("restore:") + kAlice + ":yes", std::string("close:keep:") + kAlice}},
        {"unregistered command: the headers alone",
         "GET",
         "cmd=no_such_cmd&" + k,
         std::string(kHtml) + "\n",
         "",
         0,
         {std::string("restore:") + kAlice + ":yes", std::string("close:keep:") + kAlice}},
        {"graph with a session",
         "GET",
         "cmd=graph&start=100&end=200&" + k,
         "Content-Type: image/png\r\n\r\n\x89PNG",
         "",
         0,
         {std::string("restore:") + kAlice + ":yes", std::string("close:keep:") + kAlice}},
        {"graph without a session: the ordinary redirect",
         "GET",
         std::string("cmd=graph&skey=") + kUnknown,
         kRedirect,
         "",
         0,
         {std::string("restore:") + kUnknown + ":no"}},
        {"logout terminates the session",
         "GET",
         std::string("cmd=logout&skey=") + kCarol,
         kLogout,
         "",
         0,
         {std::string("restore:") + kCarol + ":yes", std::string("close:terminate:") + kCarol}},
        {"after logout the key is refused",
         "GET",
         std::string("skey=") + kCarol,
         kRedirect,
         "",
         0,
         {std::string("restore:") + kCarol + ":no"}},
    };
    for (const Case& c : cases) {
        CgiResult r = selfcare.request(c.method, c.query);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out.substr(0, c.head.size()), c.head) << c.name << "\n" << r.err;
        if (c.head == kRedirect || c.head == kLogout || c.head == std::string(kHtml) + "\n") {
            EXPECT_EQ(r.out, c.head) << c.name;
        }
        EXPECT_NE(r.out.find(c.contains), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_EQ(selfcare.sessions(), c.sessions) << c.name;
        EXPECT_NE(r.err.find("QUERY_STRING <"), std::string::npos) << c.name;
        // The session key never reaches the log.
        EXPECT_EQ(r.err.find(kAlice), std::string::npos) << c.name << r.err;
    }
}

// A closed standard input would give its number to the link to the core, and the session
// would not be restored.
TEST(SelfcareProgramTest, StartedWithStandardInputClosedItShowsThePage) {
    SimCore core(scenario(R"({"web_lang": "de"})"));
    ASSERT_EQ(core.start(), 0) << core.error();
    SelfcareProgram selfcare(core);
    selfcare.configure("web_lang = 'en'\n");
    CgiResult r = selfcare.request("GET", std::string("skey=") + kBob, "10.1.2.3", true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, std::strlen(kPage) + 15), std::string(kPage) + "\n<!DOCTYPE html")
        << r.out << "\n"
        << r.err;
    EXPECT_NE(r.out.find("Bob Blocked"), std::string::npos) << r.out;
    const std::vector<std::string> sessions = {std::string("restore:") + kBob + ":yes",
                                               std::string("close:keep:") + kBob};
    EXPECT_EQ(selfcare.sessions(), sessions);
}

TEST(SelfcareProgramTest, SilentCoreTakesTheFailurePathsAfterOneWait) {
    // The waits end after 1 s here (15 s as served), also for a packet that begins and stalls,
    // and for the open of the link: a host that takes no connection, a handshake not answered.
    FullListener nobody;
    ASSERT_TRUE(nobody.ok());
    struct End {
        const char* line;  // of the wait that ran out
        int code;          // of the restore
    };
    const struct {
        const char* faults;
        bool unreachable;       // the settings name the port of a full accept queue
        std::vector<End> ends;  // one of them
    } opens[] = {
        {R"({"mute_at": "init"})", false, {{"receive() timed out: no session init\n", 110}}},
        {R"({"init_hex": "c023"})", false, {{"receive() timed out: no session init\n", 110}}},
        {"{}", true, {{"connect() timed out\n", 22}}},
        // "no answer to the handshake"; or, on a busy machine, where the second can run out
        // before the handshake, "the bound ran out before the handshake" (in the set-up before
        // it), or the line of a wait of the open before it.
        {R"({"mute_at": "tls"}, "ssl_type": 2)",
         false,
         {{"ssl_connect() timed out: ", 13}, {"receive() timed out: ", 110}}},
    };
    for (const auto& k : opens) {
        SCOPED_TRACE(k.ends[0].line);
        // The restore fails and the browser goes to webgate.
        SimCore core(
            std::string(R"({"web_account": {"login": "webservice", "password": "web-secret"},
                         "sessions": [{"skey": ")") +
            kAlice + R"(", "login": "webservice"}], "faults": )" + k.faults + "}");
        ASSERT_EQ(core.start(), 0) << core.error();
        SelfcareProgram selfcare(core);
        selfcare.configure("web_lang = 'en'\n", k.unreachable ? nobody.port() : 0);
        selfcare.set_env("WYN_CORE_ANSWER_TIMEOUT", "1");
        CgiResult r = selfcare.request("GET", std::string("cmd=user_reports&skey=") + kAlice);
        EXPECT_EQ(r.out, kRedirect) << r.err;
        EXPECT_TRUE(std::any_of(k.ends.begin(), k.ends.end(), [&r](const End& e) {
            return r.err.find(e.line) != std::string::npos &&
                   r.err.find("restore_session for ip <10.1.2.3>, skey <*> returns <" +
                              std::to_string(e.code) + ">\n") != std::string::npos;
        })) << r.err;
    }
    // The account record never comes, stops after 3 bytes of its header, or comes a byte every
    // 15 ms: the page shows the error, and the accounts list is not asked for on a connection
    // whose answers are out of step.
    for (const char* fault :
         {R"({"fault": "never_answer", "ack": false})", R"({"fault": "raw", "hex": ["c82300"]})",
          R"({"fault": "trickle", "ms": 15})"}) {
        SCOPED_TRACE(fault);
        SimCore core(scenario("{}", std::string(R"({"rpc_user_info": )") + fault + "}"));
        ASSERT_EQ(core.start(), 0) << core.error();
        SelfcareProgram selfcare(core);
        selfcare.configure("web_lang = 'en'\n");
        selfcare.set_env("WYN_CORE_ANSWER_TIMEOUT", "1");
        CgiResult r = selfcare.request("GET", std::string("cmd=user_reports&skey=") + kAlice);
        EXPECT_EQ(r.status, 0);
        const std::vector<std::string> logged = selfcare.events("call");
        if (std::none_of(logged.begin(), logged.end(), [](const std::string& l) {
                return !SimCore::has(l, "incomplete", "true");
            })) {
            // On a busy machine the second can run out before the record's call has gone whole
            // to the core (which logs a call once its parameters have come, else as
            // incomplete): in the restore, which sends the browser to webgate, or in the
            // call's acknowledgment.
            EXPECT_TRUE(r.out == kRedirect ||
                        r.out.substr(0, std::strlen(kPage) + 1) == std::string(kPage) + "\n")
                << r.out;
            continue;
        }
        EXPECT_EQ(r.out.substr(0, std::strlen(kPage) + 1), std::string(kPage) + "\n") << r.err;
        EXPECT_NE(r.err.find("Exeption received while selfcare user_info query\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("Exeption received while selfcare accounts list query\n"),
                  std::string::npos)
            << r.err;
        const std::vector<std::string> calls = selfcare.events("call");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(SimCore::has(calls[0], "function", -0x4006)) << calls[0];
        EXPECT_EQ(r.out.find("5002"), std::string::npos) << "the accounts list was read";
    }
}

// Cores that keep the link busy in ways no single wait ends: the request's bound (2 s here,
// 15 s as served) ends selfcare with its page, long before the alarm (10 s here) and the
// core's own end (60 s). Each case asks for the start page, which reads the account record
// and then the accounts list. On a busy machine that bound can run out before the core's
// hostile step, in the restore (its TLS set-up and handshake included): the browser then goes
// to webgate, as after any restore that failed. A core that lets the request end by itself
// gets the bound as served, which no busy machine uses up, and an alarm well beyond it.
TEST(SelfcareProgramTest, HostileCoresGetThePageWithinTheRequestsBound) {
    using Item = HostileTlsCore::Item;
    const std::vector<Item> record = {
        {'i', "101"}, {'s', "alice"}, {'i', "5001"}, {'d', "12.5"}, {'d', "100"},
        {'i', "0"},   {'t', "0"},     {'t', "0"},    {'i', "0"},    {'i', "0"},
        {'i', "0"},   {'s', "Alice"}, {'s', ""},     {'s', ""},     {'s', ""},
        {'s', ""},    {'s', ""},      {'s', ""},     {'s', ""},     {'s', ""},
        {'s', ""},    {'i', "0"},     {'s', ""},     {'i', "1"},    {'d', "0.18"}};
    const struct {
        const char* what;
        const char* fault;  // of the simulated core's rpc_user_info, else the TLS core's
        HostileTlsCore::Mode mode;
        int ssl_type;
        int function;   // where the TLS core turns hostile
        bool accounts;  // the accounts list was read (5002 on the page), else its failure
        const char* renegotiation;
        bool bounded;  // only the request's bound ends it
    } cases[] = {
        // rc_data packets without end behind the record: a packet is always waiting.
        {"flood of whole packets", R"({"fault": "flood", "seconds": 60})",
         HostileTlsCore::Mode::renegotiate, 0, 0, false, "", true},
        // A HelloRequest just before the whole accounts list, then silence: the client refuses
        // it, and its closing write does not wait for a server hello.
        {"renegotiation asked", nullptr, HostileTlsCore::Mode::renegotiate, 2, -0x4055, true,
         "refused", false},
        // KeyUpdate without end in place of the record, and the core reads nothing.
        {"KeyUpdate flood", nullptr, HostileTlsCore::Mode::key_update, 3, -0x4006, false, "none",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimCore core(scenario("{}", c.fault != nullptr
                                        ? std::string(R"({"rpc_user_info": )") + c.fault + "}"
                                        : "{}"));
        ASSERT_EQ(core.start(), 0) << core.error();
        HostileTlsCore::Options o =
            HostileTlsCore::Options::at(c.mode, c.ssl_type, c.function,
                                        {{'i', "1"}, {'i', "5002"}, {'d', "-3.25"}, {'d', "50"}});
        o.answers[-0x4006] = record;
        o.cert = DEXO_TEST_TLS_DIR "/core-cert.pem";
        o.key = DEXO_TEST_TLS_DIR "/core-key.pem";
        HostileTlsCore hostile(o);
        SelfcareProgram selfcare(core);
        if (c.fault != nullptr) {
            selfcare.configure("web_lang = 'en'\n");
        } else {
            ASSERT_EQ(hostile.start(), 0) << hostile.error();
            selfcare.configure("web_lang = 'en'\n", hostile.port(), "localhost");
        }
        if (c.bounded) {
            selfcare.set_env("WYN_CORE_ANSWER_TIMEOUT", "2");
        }
        selfcare.set_env("SSL_CERT_FILE", DEXO_TEST_TLS_DIR "/ca.pem");
        selfcare.set_alarm(c.bounded ? 10 : 60);
        CgiResult r = selfcare.request("GET", std::string("cmd=user_reports&skey=") + kAlice);
        EXPECT_EQ(r.status, 0) << "ended by the alarm\n" << r.err;
        if (c.bounded && r.out == kRedirect) {
            EXPECT_NE(r.err.find("restore_session for ip <10.1.2.3>, skey <*> returns <"),
                      std::string::npos)
                << r.err;
            continue;
        }
        EXPECT_EQ(r.out.substr(0, std::strlen(kPage) + 1), std::string(kPage) + "\n") << r.err;
        EXPECT_EQ(r.out.find("5002") != std::string::npos, c.accounts) << r.out;
        EXPECT_EQ(r.err.find("Exeption received while selfcare accounts list query\n") ==
                      std::string::npos,
                  c.accounts)
            << r.err;
        if (c.fault == nullptr) {
            const HostileTlsCore::Outcome out = hostile.wait_outcome(10000);
            // Where only the bound ends the request, it may also end it just before the core
            // turned hostile.
            if (!c.bounded) {
                EXPECT_TRUE(out.hostile);
            }
            EXPECT_STREQ(HostileTlsCore::name_of(out.renegotiation), c.renegotiation);
        }
    }
}

TEST(SelfcareProgramTest, RestoreUsesTheWebAccountTheClientAddressAndLoginTypeOne) {
    SimCore core(scenario(R"({"web_lang": "de"})"));
    ASSERT_EQ(core.start(), 0) << core.error();
    SelfcareProgram selfcare(core);
    selfcare.configure("web_lang = 'en'\n");
    struct Case {
        const char* remote_addr;
        const char* skey;
        const char* client_ip;  // the address the core was given
        bool accepted;
        std::string err;  // the diagnostic line of a refused restore, "" for none
    } cases[] = {
        {"10.1.2.3", kAlice, "10.1.2.3", true, ""},
        {"", kAlice, "0.0.0.0", true, ""},
        {"10.1.2.3", kUnknown, "10.1.2.3", false,
         "restore_session for ip <10.1.2.3>, skey <*> returns <13>\n"},
        {"", kUnknown, "0.0.0.0", false,
         "restore_session for ip <0.0.0.0>, skey <*> returns <13>\n"},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.remote_addr) + " " + c.skey;
        CgiResult r =
            selfcare.request("GET", std::string("cmd=fault&skey=") + c.skey, c.remote_addr);
        EXPECT_EQ(r.status, 0) << name << r.err;
        std::vector<std::string> restores = selfcare.events("restore");
        ASSERT_EQ(restores.size(), 1u) << name;
        EXPECT_TRUE(SimCore::has_text(restores[0], "login", "webservice")) << restores[0];
        EXPECT_TRUE(SimCore::has(restores[0], "digest_ok", "true")) << restores[0];
        EXPECT_TRUE(SimCore::has(restores[0], "login_type", 1)) << restores[0];
        EXPECT_TRUE(SimCore::has_text(restores[0], "client_ip", c.client_ip)) << restores[0];
        EXPECT_TRUE(SimCore::has(restores[0], "accepted", c.accepted ? "true" : "false"));
        if (c.err.empty()) {
            EXPECT_EQ(r.err.find("restore_session"), std::string::npos) << name << r.err;
            EXPECT_EQ(r.out.find("Location:"), std::string::npos) << name;
        } else {
            // The line stands alone and ends the diagnostics; the key is masked.
            ASSERT_GE(r.err.size(), c.err.size()) << name << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << name << r.err;
            EXPECT_TRUE(r.err.size() == c.err.size() ||
                        r.err[r.err.size() - c.err.size() - 1] == '\n')
                << r.err;
            EXPECT_EQ(r.out, kRedirect) << name;
        }
    }
}

TEST(SelfcareProgramTest, StartPageShowsCoreDataAsTextWithKeyedLinks) {
    SimCore core(scenario(R"({"web_lang": "de"})"));
    ASSERT_EQ(core.start(), 0) << core.error();
    SelfcareProgram selfcare(core);
    selfcare.configure("web_lang = 'en'\n");
    CgiResult r = selfcare.request("GET", std::string("cmd=user_reports&skey=") + kAlice);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("AT&amp;T &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos)
        << r.out;
    // The page's one script is its own, in the head, before any data of the core.
    const size_t script = r.out.find("<script>");
    EXPECT_EQ(script, r.out.rfind("<script>"));
    EXPECT_LT(script, r.out.find("</head>"));
    EXPECT_NE(r.out.find(std::string("href=\"selfcare?cmd=user_info&amp;skey=") + kAlice + "\""),
              std::string::npos);
    EXPECT_NE(r.out.find(std::string("src=\"selfcare?cmd=graph&amp;skey=") + kAlice + "\""),
              std::string::npos);
    EXPECT_NE(r.out.find("<td>5001</td><td>12.50</td><td>0.00</td>"), std::string::npos);
    EXPECT_NE(r.out.find("12.50"), std::string::npos);
    EXPECT_EQ(r.out.find("id=\"error\""), std::string::npos);
}

TEST(SelfcareProgramTest, StatusSwitchRunsBeforeTheAccountQueryAndKeepsTheSession) {
    SimCore core(scenario(R"({"web_lang": "de"})"));
    ASSERT_EQ(core.start(), 0) << core.error();
    SelfcareProgram selfcare(core);
    selfcare.configure("web_lang = 'en'\n");
    // What the start page's switch form posts.
    CgiResult r =
        selfcare.request("POST", std::string("cmd=user_reports&int_status_cmd=1&skey=") + kAlice);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, strlen(kPage) + 1), std::string(kPage) + "\n");
    std::vector<int> functions;
    for (const std::string& line : selfcare.events("call")) {
        for (int f : {-0x4007, -0x4006, -0x4055}) {
            if (SimCore::has(line, "function", f)) {
                functions.push_back(f);
            }
        }
    }
    EXPECT_EQ(functions, (std::vector<int>{-0x4007, -0x4006, -0x4055}));
    // The core flipped alice's status 1 before the page read it.
    EXPECT_NE(r.out.find("<tr id=\"fact-int_status\"><th>Internet status</th><td>0</td></tr>"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(selfcare.sessions(),
              (std::vector<std::string>{std::string("restore:") + kAlice + ":yes",
                                        std::string("close:keep:") + kAlice}));
}

TEST(SelfcareProgramTest, GraphAsksForTheLastThirtyDaysWithoutEnd) {
    SimCore core(scenario(R"({"web_lang": "de"})"));
    ASSERT_EQ(core.start(), 0) << core.error();
    SelfcareProgram selfcare(core);
    selfcare.configure("web_lang = 'en'\n");
    struct Case {
        std::string query;
        long long span;  // end - start asked of the core; -1: the given times 100 and 200
    } cases[] = {
        {"cmd=graph&start=100", 2592000},
        {"cmd=graph", 2592000},
        {"cmd=graph&start=100&end=200", -1},
    };
    for (const Case& c : cases) {
        CgiResult r = selfcare.request("GET", c.query + "&skey=" + kAlice);
        EXPECT_EQ(r.status, 0) << c.query << r.err;
        std::vector<std::string> calls = selfcare.events("call");
        ASSERT_EQ(calls.size(), 1u) << c.query;
        const std::string& call = calls[0];
        EXPECT_TRUE(SimCore::has(call, "function", -0x4016)) << call;
        // {"type":"time","value":S},{"type":"time","value":E}
        const size_t s = call.find("\"value\":") + 8;
        const size_t e = call.find("\"value\":", s) + 8;
        const long long start = atoll(call.c_str() + s);
        const long long end = atoll(call.c_str() + e);
        if (c.span < 0) {
            EXPECT_EQ(start, 100);
            EXPECT_EQ(end, 200);
        } else {
            EXPECT_EQ(end - start, c.span) << call;
        }
    }
}

TEST(SelfcareProgramTest, GraphWithoutImageEndsAfterItsHeaderWithStatusOne) {
    struct Case {
        const char* name;
        std::string functions;  // the scenario's function table
        std::string faults;
        bool kept;  // the session was closed with the keep kind
    } cases[] = {
        {"an empty image", R"({"rpc_traffic_graph": {"answer": [{"int": 0}, {"bytes_hex": ""}]}})",
         "{}", true},
        {"the answer breaks off", "{}",
         R"({"rpc_traffic_graph": {"fault": "break_after", "k": 1}})", false},
    };
    for (const Case& c : cases) {
        std::string sc = scenario(R"({"web_lang": "de"})", c.faults);
        sc.insert(sc.rfind('}'), ", \"functions\": " + c.functions);
        SimCore core(sc);
        ASSERT_EQ(core.start(), 0) << core.error();
        SelfcareProgram selfcare(core);
        selfcare.configure("web_lang = 'en'\n");
        CgiResult r = selfcare.request("GET", std::string("cmd=graph&skey=") + kAlice);
        EXPECT_EQ(r.status, 1) << c.name << r.err;
        EXPECT_EQ(r.out, "Content-Type: image/png\r\n\r\n") << c.name;
        std::vector<std::string> expected = {std::string("restore:") + kAlice + ":yes"};
        if (c.kept) {
            expected.push_back(std::string("close:keep:") + kAlice);
        }
        EXPECT_EQ(selfcare.sessions(), expected) << c.name;
    }
}

TEST(SelfcareProgramTest, GraphOfATimeTheCoreCannotHoldSendsNoImage) {
    SimCore core(scenario(R"({"web_lang": "de"})"));
    ASSERT_EQ(core.start(), 0) << core.error();
    SelfcareProgram selfcare(core);
    selfcare.configure("web_lang = 'en'\n");
    for (const char* query :
         {"cmd=graph&start=4294967396&end=200", "cmd=graph&start=100&end=99999999999",
          "cmd=graph&start=-5&end=200", "cmd=graph&end=4294967296"}) {
        CgiResult r = selfcare.request("GET", std::string(query) + "&skey=" + kAlice);
        EXPECT_EQ(r.status, 1) << query << r.err;
        EXPECT_EQ(r.out, "Content-Type: image/png\r\n\r\n") << query;
        EXPECT_EQ(selfcare.events("call").size(), 0u) << query;
        EXPECT_EQ(selfcare.sessions(),
                  (std::vector<std::string>{std::string("restore:") + kAlice + ":yes",
                                            std::string("close:keep:") + kAlice}))
            << query;
    }
}

TEST(SelfcareProgramTest, PageLanguageFromFileOrCore) {
    struct Case {
        const char* name;
        std::string settings;  // the core's settings
        std::string faults;
        std::string file;  // extra configuration lines
        std::string lang;  // the <html lang> the page shows
        bool lookup;       // the web service account logged in for it
    } cases[] = {
        {"from the file, quoted", R"({"web_lang": "de"})", "{}", "web_lang = 'fr'\n", "fr", false},
        // Unquoted, the value is an XPath expression of its own: a path that finds nothing.
        {"from the file, unquoted", R"({"web_lang": "de"})", "{}", "web_lang = fr\n", "", false},
        {"from the core", R"({"web_lang": "de"})", "{}", "", "de", true},
        {"the core has none", "{}", "{}", "", "ru", true},
        {"the core's value is not a plain name", R"({"web_lang": "de') or ('x"})", "{}", "", "ru",
         true},
        {"the core's answer is broken", R"({"web_lang": "de"})",
         R"({"rpc_get_setting": {"fault": "wrong_size", "k": 0}})", "", "ru", true},
        // The value came, the answer's end did not.
        {"the core's answer ends with an access reject", R"({"web_lang": "de"})",
         R"({"rpc_get_setting": {"fault": "non_data", "k": 2, "code": 195}})", "", "ru", true},
        {"the core's answer ends with a packet of code 0", R"({"web_lang": "de"})",
         R"({"rpc_get_setting": {"fault": "non_data", "k": 2, "code": 0}})", "", "ru", true},
    };
    for (const Case& c : cases) {
        SimCore core(scenario(c.settings, c.faults));
        ASSERT_EQ(core.start(), 0) << core.error();
        SelfcareProgram selfcare(core);
        selfcare.configure(c.file);
        CgiResult r = selfcare.request("GET", std::string("cmd=fault&skey=") + kAlice);
        EXPECT_NE(r.out.find("<html lang=\"" + c.lang + "\">"), std::string::npos)
            << c.name << "\n"
            << r.out << r.err;
        std::vector<std::string> logins = selfcare.events("login");
        EXPECT_EQ(logins.size(), c.lookup ? 1u : 0u) << c.name;
        if (c.lookup && !logins.empty()) {
            // The web service account, asking for SSL type 2, without a client address.
            EXPECT_TRUE(SimCore::has_text(logins[0], "login", "webservice")) << logins[0];
            EXPECT_TRUE(SimCore::has(logins[0], "ssl_type", 2)) << logins[0];
            EXPECT_TRUE(SimCore::has(logins[0], "accepted", "true")) << logins[0];
            // The lookup's session is ended, the subscriber's kept.
            std::vector<std::string> s = selfcare.sessions();
            EXPECT_NE(std::find(s.begin(), s.end(), std::string("close:keep:") + kAlice), s.end())
                << c.name;
            int terminated = 0;
            for (const std::string& line : selfcare.events("close")) {
                terminated += SimCore::has(line, "kind", "\"terminate\"") ? 1 : 0;
            }
            EXPECT_EQ(terminated, 1) << c.name;
        }
    }
}

// dora, whose session is open from the start, with the fixtures of the account pages.
const char kDora[] = "3a0b0c0d0e0f101112131415161718ff";

// fault, when given, is the simulated core's fault for the calls of function.
std::string account_pages_scenario(const std::string& function = "",
                                   const std::string& fault = "") {
    std::string faults;
    if (!fault.empty()) {
        faults = R"(, "faults": {"calls": {")" + function + "\": " + fault + "}}";
    }
    return R"({"web_account": {"login": "webservice", "password": "web-secret"},
 "subscribers": [{"login": "dora", "password": "dora-pw", "login_type": 3,
   "accounts": [[6001, 10.0, 0.0], [6002, 0.0, 0.0]],
   "payment_types": [[2, "b", "Bank transfer", 0, 0]],
   "payments": [[1204452000, 1204452000, 150.25, 177.3, 2, "doc-7", "AT&T"]],
   "payment_cards": [{"number": 987654, "secret": "s3cr3t", "sum": 50}],
   "requisites": {"full_name": "Dora & Co", "basic_account": 6001},
   "blocks": [[11, 1204452000, 1204452000, 2, 0, ""]],
   "messages": [[1204452000, 1204452000, "Old news", "body"]],
   "service_links": [
    {"id": 31, "number": 2, "type": 3, "label": "Internet",
     "info": {"unit": 1024, "ip_groups": [{"item_id": 7, "address": "10.0.0.1",
      "address2": "10.0.0.2", "login": "a&b #c", "password": "grp-pw"}],
      "borders": [["b1", 1024, 1, 1], ["b2", 1024, 2, 1], ["b3", 2048, 3, 1]]}},
    {"id": 35, "number": 5, "type": 5, "label": "Dialup", "password": "dial-pw"}]}],
 "sessions": [{"skey": ")" +
           std::string(kDora) + R"(", "login": "dora"}])" + faults + "}";
}

TEST(SelfcareProgramTest, AccountPagesAnswerGetAndPostAndKeepTheSession) {
    SimCore core(account_pages_scenario());
    ASSERT_EQ(core.start(), 0) << core.error();
    SelfcareProgram selfcare(core);
    selfcare.configure("web_lang = 'en'\n");
    // The whole of 2008: the fixtures' times lie in it.
    const std::string year2008 =
        "&s_hour=0&s_min=0&s_mday=1&s_mon=0&s_year=2008&e_hour=23&e_min=59&e_mday=31&e_mon=11"
        "&e_year=2008";
    struct Case {
        const char* method;
        std::string query;
        std::vector<std::string> contains;
        std::string masked;  // a secret value that the diagnostic line must not show
    } cases[] = {
        {"GET", "cmd=user_payments", {"<title>Payments</title>", "id=\"form-period\""}, ""},
        {"POST",
         "cmd=user_payments" + year2008,
         {"<td>150.25</td><td>177.30</td><td>Bank transfer</td><td>doc-7</td><td>AT&amp;T</td>"},
         ""},
        {"GET", "cmd=user_replenish", {"<option value=\"6002\">6002</option>"}, ""},
        {"POST",
         "cmd=user_replenish&account=6002&card_number=987654&secret=s3cr3t",
         {"The card was sent to the billing system.", "<option value=\"6002\" selected>"},
         "s3cr3t"},
        {"GET", "cmd=user_invoice", {"id=\"form-invoice\""}, ""},
        {"POST",
         "cmd=user_invoice_show&sum=100.25",
         {"Dora &amp; Co", "<span class=\"label\">Sum: </span>100.25"},
         ""},
        {"GET", "cmd=user_blocks" + year2008, {"<td>Account</td><td>Voluntary block</td>"}, ""},
        {"POST", "cmd=user_blocks", {"id=\"form-period\""}, ""},
        {"GET", "cmd=user_settings", {"id=\"form-settings\""}, ""},
        {"POST",
         "cmd=user_settings&old_password=dora-pw&new_password=dora-pw2&new_password_ret=dora-pw2",
         {"The password was changed."},
         "dora-pw2"},
        {"GET", "cmd=user_additional" + year2008, {"<td>Old news</td>"}, ""},
        {"POST",
         "cmd=user_additional&message_subject=Hi&message_body=there",
         {"The message was sent."},
         ""},
        {"GET",
         "cmd=user_services_list",
         {"href=\"selfcare?cmd=user_service_info&amp;slink_id=31&amp;skey=" + std::string(kDora) +
          "\""},
         ""},
        {"POST",
         "cmd=user_service_info&slink_id=31",
         {"rowspan=\"3\" style=\"text-align: center\">Max</td>",
          "cmd=user_service_change_pass&amp;slink_id=31&amp;item_id=7&amp;login=a%26b%20%23c&amp;"
          "skey="},
         ""},
        {"GET",
         "cmd=user_service_change_pass&slink_id=31&item_id=7&login=a%26b%20%23c",
         {"<input type=\"hidden\" name=\"login\" value=\"a&amp;b #c\">"},
         ""},
        {"POST",
         "cmd=user_service_change_pass&slink_id=35&old_password=dial-pw&new_password=d2"
         "&new_password_ret=d2",
         {"The password was changed."},
         ""},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.method) + " " + c.query;
        CgiResult r = selfcare.request(c.method, c.query + "&skey=" + kDora);
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
        const std::string head = std::string(kPage) + "\n<!DOCTYPE html";
        EXPECT_EQ(r.out.substr(0, head.size()), head) << name;
        for (const std::string& part : c.contains) {
            EXPECT_NE(r.out.find(part), std::string::npos) << name << "\n" << part << "\n" << r.out;
        }
        EXPECT_EQ(r.out.find("id=\"error\""), std::string::npos) << name;
        EXPECT_EQ(selfcare.sessions(),
                  (std::vector<std::string>{std::string("restore:") + kDora + ":yes",
                                            std::string("close:keep:") + kDora}))
            << name;
        EXPECT_EQ(r.err.find(kDora), std::string::npos) << name << r.err;
        if (!c.masked.empty()) {
            EXPECT_EQ(r.err.find(c.masked), std::string::npos) << name << r.err;
        }
    }
}

// A card or a message that went out, and whose answer then did not end cleanly, may have been
// taken: the page says that its outcome is not known, where to look, and that the core failed,
// without advising to try again. One that never left (the call refused) still could not be
// sent.
TEST(SelfcareProgramTest, ACardOrMessageWhoseAnswerDidNotEndHasAnOutcomeNotKnown) {
    const struct {
        const char* function;
        std::string query;
        const char* unknown;  // the page's text for an outcome not known
        const char* unsent;
    } commands[] = {
        {"rpc_pay_by_card", "cmd=user_replenish&account=6002&card_number=987654&secret=s3cr3t",
         "It is not known whether the billing system took the card: its answer did not arrive in "
         "full. Your balance shows whether the card was credited.",
         "The card could not be sent to the billing system."},
        {"rpc_send_message", "cmd=user_additional&message_subject=Hi&message_body=there",
         "It is not known whether the message arrived: the billing system's answer did not "
         "arrive in full. The list of messages shows whether it did.",
         "The message could not be sent."},
    };
    for (const auto& c : commands) {
        std::vector<std::pair<std::string, std::string>> faults;  // what, fault
        for (const UncleanEnd& end : kUncleanEnds) {
            faults.emplace_back(end.what, end.fault);
        }
        faults.emplace_back("the call refused", R"({"fault": "reject"})");
        for (const auto& f : faults) {
            const std::string name = std::string(c.function) + ", " + f.first;
            SimCore core(account_pages_scenario(c.function, f.second));
            ASSERT_EQ(core.start(), 0) << core.error();
            SelfcareProgram selfcare(core);
            selfcare.configure("web_lang = 'en'\n");
            CgiResult r = selfcare.request("POST", c.query + "&skey=" + kDora);
            EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
            const bool refused = f.first == "the call refused";
            EXPECT_EQ(r.out.find(c.unknown) != std::string::npos, !refused) << name;
            EXPECT_EQ(r.out.find(c.unsent) != std::string::npos, refused) << name;
            EXPECT_EQ(r.out.find("id=\"error\"") != std::string::npos, !refused) << name;
            // Trying again could spend the card or send the message a second time.
            EXPECT_EQ(r.out.find("Please try again later."), std::string::npos) << name;
        }
    }
}

// What a password page says of a change follows what is known of it. Refused in place of its
// ack, it never went: not changed, and the error advises trying again. Gone out with no
// answer (a hang-up after the parameters, no answer within the wait), or with the core's yes
// and no clean end, the password may have changed: a notice, never the look of a success, and
// an error without that advice, since the old password may no longer pass. A clean answer
// shows the success as it always has.
TEST(SelfcareProgramTest, APasswordPageSaysWhatIsKnownOfTheChange) {
    const char kSuccess[] =
        "<p class=\"success\" id=\"result-password_change_result\">The password was changed.</p>";
    const char kNotice[] =
        "<p class=\"notice\" id=\"result-password_change_result\">The billing system answered "
        "that the password was changed, but its answer did not arrive in full. If the new "
        "password does not work, the old one still does.</p>";
    const char kUnchanged[] =
        "<p class=\"message\" id=\"result-password_change_result\">The password was not "
        "changed: the billing system did not take the request.</p>";
    const char kNotKnown[] =
        "<p class=\"notice\" id=\"result-password_change_result\">It is not known whether the "
        "password was changed: the billing system's answer did not arrive. Try the new password "
        "first; if it does not work, the old one still does.</p>";
    const char kError[] = "full; the page may be incomplete.</p>";
    const char kErrorAdvising[] = "full; the page may be incomplete. Please try again later.</p>";
    const struct {
        const char* function;
        const char* query;
    } commands[] = {
        {"rpc_change_password",
         "cmd=user_settings&old_password=dora-pw&new_password=dora-pw2&new_password_ret=dora-pw2"},
        {"rpc_change_service_password",
         "cmd=user_service_change_pass&slink_id=35&old_password=dial-pw&new_password=d2"
         "&new_password_ret=d2"},
    };
    struct Outcome {
        std::string what;
        std::string fault;  // empty: none
        const char* result;
        const char* error;  // the error's end; null: no error
        // The wait for the answer runs out: 5 s here, so that on a busy machine the request's
        // bound still ends that wait and not one of the call's earlier steps.
        bool stalls = false;
    };
    std::vector<Outcome> outcomes = {
        {"a clean end", "", kSuccess, nullptr},
        {"the call refused", R"({"fault": "reject"})", kUnchanged, kErrorAdvising},
        {"a hang-up after the parameters", R"({"fault": "break_after", "k": 0})", kNotKnown,
         kError},
        {"no answer", R"({"fault": "never_answer"})", kNotKnown, kError, true},
    };
    for (const UncleanEnd& end : kUncleanEnds) {
        outcomes.push_back({end.what, end.fault, kNotice, kError});
    }
    for (const auto& c : commands) {
        for (const Outcome& o : outcomes) {
            const std::string name = std::string(c.function) + ", " + o.what;
            SimCore core(account_pages_scenario(c.function, o.fault));
            ASSERT_EQ(core.start(), 0) << core.error();
            SelfcareProgram selfcare(core);
            selfcare.configure("web_lang = 'en'\n");
            if (o.stalls) {
                selfcare.set_env("WYN_CORE_ANSWER_TIMEOUT", "5");
            }
            CgiResult r = selfcare.request("POST", std::string(c.query) + "&skey=" + kDora);
            EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
            const std::vector<std::string> calls = selfcare.events("call");
            if (o.stalls && std::none_of(calls.begin(), calls.end(), [&c](const std::string& l) {
                    return SimCore::has(l, "name", SimCore::json_quote(c.function)) &&
                           !SimCore::has(l, "incomplete", "true");
                })) {
                // On a busy machine the second can run out before the change has gone whole
                // to the core (which logs a call once its parameters have come): no success.
                EXPECT_EQ(r.out.find("class=\"success\""), std::string::npos) << name;
                continue;
            }
            EXPECT_NE(r.out.find(o.result), std::string::npos) << name << "\n" << r.out;
            EXPECT_EQ(r.out.find("class=\"success\"") != std::string::npos, o.result == kSuccess)
                << name;
            EXPECT_EQ(r.out.find("id=\"error\"") != std::string::npos, o.error != nullptr) << name;
            if (o.error != nullptr) {
                EXPECT_NE(r.out.find(o.error), std::string::npos) << name << "\n" << r.out;
            }
        }
    }
}

}  // namespace
}  // namespace WYN
