// webgate as the web server runs it: a process with a CGI environment (GET or POST body on
// standard input) against the simulated core. A style sheet that echoes what the login command
// wrote below the login field stands in for basic.xslt, so the bodies can be compared exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sim_core.h"

namespace WYN {
namespace {

// The shared core's accounts, whose login_type picks the redirect: 1 goes to aaa_binary, 2 to
// card_binary, and 3 or null to user_binary. A typed login of 12345 is refused as such and then
// tried as "card_%09d" of 12345, that is card_000012345. The last password holds &, =, %, + and a
// space, so the POST case checks that the program decodes the form body.
const char kScenario[] = R"({
  "web_account": {"login": "webservice", "password": "web-secret", "login_type": 0},
  "subscribers": [
    {"login": "alice", "password": "alice-pw", "login_type": 3},
    {"login": "bob", "password": "bob-pw", "login_type": 1},
    {"login": "card_000012345", "password": "card-pw", "login_type": 2},
    {"login": "nokind", "password": "nokind-pw", "login_type": null},
    {"login": "eve", "password": "p&ss=w%rd+1 x", "login_type": 3}
  ],
  "settings": {"web_lang": "en"}
})";

// Prints the skey__ and cur_lang parameters as attributes of page, copies whatever the command
// wrote below the login field, and ends with "|", so an empty field still leaves a mark that
// comparisons can see.
const char kEchoSheet[] = R"XSL(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:param name="skey__"/>
  <xsl:param name="cur_lang"/>
  <xsl:template match="/">
    <page skey="{$skey__}" lang="{$cur_lang}">
      <xsl:copy-of select="/WYN/form[@name='login']/field[@name='login']/node()"/>
      <xsl:text>|</xsl:text>
    </page>
  </xsl:template>
</xsl:stylesheet>
)XSL";

// The head of a redirect: unlike kPage it has no Cache-Control line, and tests compare it with the
// whole output, blank line included.
const char kHtml[] = "Content-Type: text/html; charset=UTF-8\n";
// The head of a rendered page, which the browser may not keep.
const char kPage[] = "Content-Type: text/html; charset=UTF-8\nCache-Control: no-store\n";
// Reaches the expected bodies only through form(); most tests cut the page head off at its first
// '>', so only the language test compares it.
const std::string kZeros(32, '0');

// out and err hold what the program wrote to standard output and standard error; status is its
// exit code, or 128 plus the signal number when a signal ended it.
struct CgiRun {
    std::string out;
    std::string err;
    int status = -1;
    std::string key;  // the session key in a Location line, "" without one
};

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// One simulated core and one temporary directory serve the whole suite. A test that needs another
// core points core_ at it for a while, since config() takes the port from core_.
class WebgateProgramTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        core_ = new SimCore(kScenario);
        ASSERT_EQ(core_->start(), 0) << core_->error();
        char tmpl[] = "/tmp/webgate-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The program reads its template and style sheet from its working directory.
        std::string web = std::string(WYN_SOURCE_DIR) + "/web/aaa_login.xml";
        ASSERT_EQ(symlink(web.c_str(), (dir_ + "/aaa_login.xml").c_str()), 0);
        write_file(dir_ + "/basic.xslt", kEchoSheet);
    }

    static void TearDownTestSuite() {
        delete core_;
        core_ = nullptr;
        // Every run's files stay in the directory until this point, so they can be read after a
        // failed test.
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) {
            ADD_FAILURE() << cmd;
        }
    }

    // The settings file: extra lines first (the first value of a key wins), then the core's
    // address, the web service account and web_lang 'en' (so that no language session is
    // opened); an extra line "-web_lang" drops web_lang.
    static std::string config(const std::vector<std::string>& extra) {
        std::string text;
        bool lang = true;
        for (const std::string& line : extra) {
            // "-web_lang" is a flag and never reaches the file.
            if (line == "-web_lang") {
                lang = false;
            } else {
                text += line + "\n";
            }
        }
        // Written after the extra lines, so an extra "core_port = 9" is the value the program
        // uses, and this port line is ignored.
        text += "core_host = 127.0.0.1\ncore_port = " + std::to_string(core_->port()) +
                "\nweb_login = webservice\nweb_password = web-secret\n";
        if (lang) {
            text += "web_lang = 'en'\n";
        }
        return text;
    }

    // Runs webgate once: GET with query as QUERY_STRING, or POST with query as the body (and
    // its CONTENT_LENGTH).
    static CgiRun run(const char* method, const std::string& query,
                      const std::vector<std::string>& extra = {},
                      const std::vector<std::string>& more_env = {}) {
        // A counter that lives as long as the process gives each run its own run1.cfg, run1.in,
        // run1.out and run1.err, then run2 and so on, all in dir_.
        static int n = 0;
        const std::string base = dir_ + "/run" + std::to_string(++n);
        write_file(base + ".cfg", config(extra));
        write_file(base + ".in", std::string(method) == "POST" ? query : "");
        std::vector<std::string> env = {
            "REQUEST_METHOD=" + std::string(method),
            "QUERY_STRING=" + (std::string(method) == "GET" ? query : std::string()),
            "REMOTE_ADDR=10.1.2.3",
            "HTTP_HOST=127.0.0.1:8080",
            "REQUEST_URI=/webgate",
            "WYN5_WEB_CONFIG=" + base + ".cfg",
        };
        // The body's length in bytes: for "login=bob&password=bob-pw" that is 25.
        if (std::string(method) == "POST") {
            env.push_back("CONTENT_LENGTH=" + std::to_string(query.size()));
        }
        env.insert(env.end(), more_env.begin(), more_env.end());
        // execve gets only this list, so sanitizer options and PATH have to be passed on here.
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"}) {
            if (const char* v = getenv(keep)) {
                env.push_back(std::string(keep) + "=" + v);
            }
        }
        // envp points into the strings of env, which stay alive until execve; the final null ends
        // the list.
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(&e[0]);
        }
        envp.push_back(nullptr);

        pid_t pid = fork();
        if (pid == 0) {
            // In the child the run's files become standard input, output and error, and the
            // working directory becomes dir_, where the template and style sheet lie.
            int in = open((base + ".in").c_str(), O_RDONLY);
            int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0 || chdir(dir_.c_str()) != 0) {
                // 126 and 127 follow the shell's codes for a program that could not be set up or
                // could not be run, and they reach the test as status.
                _exit(126);
            }
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            alarm(120);  // a hung program ends by SIGALRM instead of the test run
            char* argv[] = {const_cast<char*>(WYN_WEBGATE_PATH), nullptr};
            execve(WYN_WEBGATE_PATH, argv, envp.data());
            _exit(127);
        }
        CgiRun r;
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(base + ".out");
        r.err = read_file(base + ".err");
        // The search starts at a newline, so Location is matched as a header line after
        // Content-Type. The key is taken only from an "skey=" on that same line, as the 32
        // characters after its five.
        size_t loc = r.out.find("\nLocation: ");
        size_t at = loc == std::string::npos ? loc : r.out.find("skey=", loc);
        if (at != std::string::npos && at < r.out.find('\n', loc + 1)) {
            r.key = r.out.substr(at + 5, 32);
            // Anything other than 32 lower-case hex digits leaves key empty, which the tests read
            // as no session.
            if (r.key.size() != 32 ||
                r.key.find_first_not_of("0123456789abcdef") != std::string::npos) {
                r.key.clear();
            }
        }
        return r;
    }

    // The ledger lines written after the first `from` lines.
    static std::vector<std::string> since(size_t from) {
        std::vector<std::string> all = core_->ledger();
        // std::min keeps from within the ledger, so a mark past its end gives an empty list
        // instead of an invalid range.
        return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
    }

    static size_t mark() { return core_->ledger().size(); }

    // Waits until the core has logged the keep close of the session with key.
    static bool kept(const std::string& key) {
        // True when wait_for finds a close of kind keep that carries the key, that is, when the
        // program left the session open for the next program.
        return !core_
                    ->wait_for([&](const std::string& l) {
                        return SimCore::has(l, "ev", "\"close\"") &&
                               SimCore::has(l, "kind", "\"keep\"") &&
                               SimCore::has_text(l, "skey", key);
                    })
                    .empty();
    }

    static std::string body_of(const std::string& out) {
        // The head ends at the first blank line; without one the body is empty. Trailing newlines
        // and spaces are dropped, so the output's ending does not affect comparisons.
        size_t end = out.find("\n\n");
        std::string body = end == std::string::npos ? "" : out.substr(end + 2);
        while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) {
            body.pop_back();
        }
        return body;
    }

    // The expected body: the page head, the login field's echoed children, then the sheet's "|".
    // With form("") the field is empty, as it is when the form shows without a login.
    static std::string form(const std::string& inner) {
        return "<page skey=\"" + kZeros + "\" lang=\"en\">" + inner + "|</page>";
    }

    static SimCore* core_;
    static std::string dir_;
};

SimCore* WebgateProgramTest::core_ = nullptr;
std::string WebgateProgramTest::dir_;

// Each case checks the exact redirect, the log line with the login that opened the session, that
// the key never reaches standard error, and that the core saw one accepted login and kept the
// session. Extra settings replace the default program names in Location.
TEST_F(WebgateProgramTest, RightPasswordRedirectsByLoginKind) {
    const struct {
        const char* method;
        std::string query;
        std::vector<std::string> extra;
        std::string location;  // "{K}" stands for the new session key
        const char* session_login;
    } cases[] = {
        {"POST",
         "cmd=login&login=alice&password=alice-pw",
         {},
         "selfcare?skey={K}&cmd=user_reports",
         "alice"},
        {"GET", "login=bob&password=bob-pw", {}, "webgate?skey={K}", "bob"},
        {"POST",
         "login=nokind&password=nokind-pw",
         {},
         "selfcare?skey={K}&cmd=user_reports",
         "nokind"},
        {"POST",
         "login=12345&password=card-pw",
         {},
         "cardwatch?skey={K}&cmd=refresh",
         "card_000012345"},
        {"POST",
         "login=eve&password=p%26ss%3Dw%25rd%2B1+x",
         {},
         "selfcare?skey={K}&cmd=user_reports",
         "eve"},
        {"POST",
         "login=alice&password=alice-pw",
         {"aaa_binary = /cgi/wg", "user_binary = https://h.example/sc", "card_binary = /cgi/cw"},
         "https://h.example/sc?skey={K}&cmd=user_reports",
         "alice"},
        {"POST", "login=bob&password=bob-pw", {"aaa_binary = /cgi/wg"}, "/cgi/wg?skey={K}", "bob"},
        {"POST",
         "login=12345&password=card-pw",
         {"card_binary = /cgi/cw"},
         "/cgi/cw?skey={K}&cmd=refresh",
         "card_000012345"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        size_t from = mark();
        CgiRun r = run(c.method, c.query, c.extra);
        // Without a key in Location the rest of the case cannot be checked, so the loop stops
        // here.
        ASSERT_EQ(r.key.size(), 32u) << r.out << r.err;
        std::string location = c.location;
        location.replace(location.find("{K}"), 3, r.key);
        EXPECT_EQ(r.out, std::string(kHtml) + "Location: " + location + "\n\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("Login OK, user <" + std::string(c.session_login) + ">, skey <*>\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(r.key), std::string::npos) << "the key reached the log";
        // Equal positions mean that the first "password=" in the log is followed by an asterisk,
        // or that there is none and both sides are npos.
        EXPECT_EQ(r.err.find("password=*"), r.err.find("password=")) << r.err;

        // The session was opened with the subscriber's own login and kept open for the next
        // program; nothing terminated it.
        EXPECT_TRUE(kept(r.key));
        // In the card cases the refused first login has accepted false and is not counted, so
        // exactly one accepted login is still expected.
        int opened = 0;
        for (const std::string& l : since(from)) {
            if (SimCore::has(l, "ev", "\"login\"") && SimCore::has(l, "accepted", "true")) {
                ++opened;
                EXPECT_TRUE(SimCore::has_text(l, "login", c.session_login)) << l;
                EXPECT_TRUE(SimCore::has_text(l, "skey", r.key)) << l;
                EXPECT_TRUE(SimCore::has_text(l, "client_ip", "10.1.2.3")) << l;
            }
            EXPECT_FALSE(SimCore::has(l, "kind", "\"terminate\"")) << l;
        }
        EXPECT_EQ(opened, 1);
    }
}

// Message 13 comes with a refused password, and the typed login returns as the field's value,
// escaped in the page (a<b&c becomes a&lt;b&amp;c). In the log it shows as typed, except that a
// newline is written as \x0a and a 5000-byte login is cut to 1024 bytes.
TEST_F(WebgateProgramTest, RefusedLoginShowsTheFormAgain) {
    const struct {
        const char* method;
        std::string query;
        std::vector<std::string> extra;
        std::string body;
        std::string err_line;
        std::vector<std::string> tried;  // logins the core saw, in order
    } cases[] = {
        {"POST",
         "cmd=login&login=alice&password=wrong",
         {},
         form("<data><var>login_message</var><value>13</value></data><value>alice</value>"),
         "WYN error:13 Login/password mismatch for login:alice ip:10.1.2.3\n",
         {"alice"}},
        {"GET",
         "login=a%3Cb%26c&password=x",
         {},
         form("<data><var>login_message</var><value>13</value></data>"
              "<value>a&lt;b&amp;c</value>"),
         "WYN error:13 Login/password mismatch for login:a<b&c ip:10.1.2.3\n",
         {"a<b&c"}},
        {"POST",
         "login=0012&password=x",
         {},
         form("<data><var>login_message</var><value>13</value></data><value>0012</value>"),
         "WYN error:13 Login/password mismatch for login:card_000000012 ip:10.1.2.3\n",
         {"0012", "card_000000012"}},
        {"POST",
         "login=-5&password=x",
         {},
         form("<data><var>login_message</var><value>13</value></data><value>-5</value>"),
         "WYN error:13 Login/password mismatch for login:-5 ip:10.1.2.3\n",
         {"-5"}},
        {"POST",
         "login=abc&password=x",
         {},
         form("<data><var>login_message</var><value>13</value></data><value>abc</value>"),
         "WYN error:13 Login/password mismatch for login:abc ip:10.1.2.3\n",
         {"abc"}},
        {"POST",
         "login=ev%0Ail&password=x",
         {},
         form("<data><var>login_message</var><value>13</value></data><value>ev\nil</value>"),
         "WYN error:13 Login/password mismatch for login:ev\\x0ail ip:10.1.2.3\n",
         {"ev\nil"}},
        {"POST",
         "login=" + std::string(5000, 'L') + "&password=x",
         {},
         form("<data><var>login_message</var><value>13</value></data><value>" +
              std::string(5000, 'L') + "</value>"),
         "WYN error:13 Login/password mismatch for login:" + std::string(1024, 'L') +
             "[...cut, 5000 bytes in all] ip:10.1.2.3\n",
         {std::string(5000, 'L')}},
        {"POST", "cmd=login&password=x", {}, form(""), "aaa_Login: empty login\n", {}},
        {"GET", "", {}, form(""), "aaa_Login: empty login\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        size_t from = mark();
        CgiRun r = run(c.method, c.query, c.extra);
        // sizeof kPage counts the closing NUL, 63 characters plus one, so the first 64 bytes of
        // output must be the head followed by the blank line's newline.
        EXPECT_EQ(r.out.substr(0, sizeof kPage), std::string(kPage) + "\n");
        // Both sides are cut after their first '>', which drops the page head with its skey and
        // lang.
        EXPECT_EQ(body_of(r.out).substr(body_of(r.out).find('>') + 1),
                  c.body.substr(c.body.find('>') + 1));
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find(c.err_line), std::string::npos) << r.err;
        // "0012" has an atoi value of 12, which is above 0, so card_000000012 is tried after it
        // and the log names the card login. "-5" and "abc" give -5 and 0 and are tried once. An
        // empty login reaches no core at all.
        std::vector<std::string> tried;
        for (const std::string& l : since(from)) {
            if (SimCore::has(l, "ev", "\"login\"")) {
                EXPECT_TRUE(SimCore::has(l, "accepted", "false")) << l;
                for (const std::string& t : c.tried) {
                    if (SimCore::has_text(l, "login", t)) {
                        tried.push_back(t);
                    }
                }
            }
        }
        // The order counts: the typed login comes before the card login.
        EXPECT_EQ(tried, c.tried);
    }
}

// The core's address is unreachable and the failure is not 13, so the form comes back with the
// typed login as its value but without login_message.
TEST_F(WebgateProgramTest, UnreachableCoreShowsTheFormWithoutMessage) {
    // Nothing listens on the discard port of the loopback here.
    CgiRun r = run("POST", "login=alice&password=alice-pw", {"core_port = 9"});
    EXPECT_EQ(body_of(r.out).substr(body_of(r.out).find('>') + 1), "<value>alice</value>|</page>");
    EXPECT_NE(r.err.find(" Unknown login error for login:alice ip:10.1.2.3\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 0);
}

TEST_F(WebgateProgramTest, SilentCoreShowsTheFormAfterOneWait) {
    // A core that accepts and never answers: the wait ends (here after 1 s instead of 15) and the
    // login takes its failure path. The numeric login is not tried again as a card: the second
    // wait would outlast the web server's limit.
    const struct {
        const char* at;
        const char* line;
    } cases[] = {
        {"init", "receive() timed out: no session init\n"},
        {"access", "receive() timed out: no answer to the access request\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        SimCore silent(std::string(R"({"web_account": {"login": "webservice", "password": "w"},
            "faults": {"mute_at": ")") +
                       c.at + R"("}})");
        ASSERT_EQ(silent.start(), 0) << silent.error();
        SimCore* plain = core_;
        core_ = &silent;
        // config() reads core_->port(), so swapping core_ before the run aims the program at the
        // silent core.
        CgiRun r = run("POST", "login=12345&password=card-pw", {}, {"WYN_CORE_ANSWER_TIMEOUT=1"});
        core_ = plain;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(body_of(r.out).substr(body_of(r.out).find('>') + 1),
                  "<value>12345</value>|</page>");
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("WYN error:110 Unknown login error for login:12345 ip:10.1.2.3\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(silent.events("connect").size(), 1u);
        EXPECT_EQ(silent.events("mute").size(), 1u);
    }
}

// Only the exact text "yes" asks for the card login type, which the ledger writes as 2; "YES" and
// an empty value leave it null, and the login still yields a key.
TEST_F(WebgateProgramTest, CardUserAsksForTheCardLoginType) {
    const struct {
        const char* card_user;
        const char* login_type;  // as the ledger writes it
    } cases[] = {{"yes", "2"}, {"YES", "null"}, {"", "null"}};
    for (const auto& c : cases) {
        size_t from = mark();
        CgiRun r =
            run("POST", "login=alice&password=alice-pw&card_user=" + std::string(c.card_user));
        EXPECT_EQ(r.key.size(), 32u);
        bool seen = false;
        for (const std::string& l : since(from)) {
            if (SimCore::has(l, "ev", "\"login\"")) {
                seen = true;
                EXPECT_TRUE(SimCore::has(l, "login_type", c.login_type)) << c.card_user << l;
            }
        }
        EXPECT_TRUE(seen);
    }
}

// Logout redirects to aaa_binary (by default "webgate") whatever skey it carries. graph answers
// with an image head only and exit status 1. An unknown command, whether named or set as the
// default, gives a head with no Location and no body.
TEST_F(WebgateProgramTest, EntryAnswersWithoutASessionOfItsOwn) {
    const struct {
        std::string query;
        std::vector<std::string> extra;
        std::string out;
        int status;
    } cases[] = {
        {"cmd=logout", {}, std::string(kHtml) + "Location: webgate\n\n", 0},
        {"cmd=logout&skey=0123456789abcdef0123456789abcdef",
         {"aaa_binary = /cgi/wg"},
         std::string(kHtml) + "Location: /cgi/wg\n\n",
         0},
        {"cmd=graph", {}, "Content-Type: image/png\r\n\r\n", 1},
        {"cmd=graph&start=100&end=200", {}, "Content-Type: image/png\r\n\r\n", 1},
        {"", {"aaa_default_cmd = nosuch"}, std::string(kHtml) + "\n", 0},
        {"cmd=nosuch", {}, std::string(kHtml) + "\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        size_t from = mark();
        CgiRun r = run("GET", c.query, c.extra);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        for (const std::string& l : since(from)) {
            EXPECT_FALSE(SimCore::has(l, "ev", "\"connect\"")) << "the core was contacted: " << l;
        }
    }
}

TEST_F(WebgateProgramTest, LoginOverSslStillRedirectsByTheAcceptsKind) {
    // The web programs ask for SSL type 2; a core that answers with it switches the link
    // after the accept, whose login kind must still pick the redirect.
    SimCore::Tls tls;
    ASSERT_EQ(SimCore::make_tls_files(dir_ + "/tls", &tls), 0);
    SimCore ssl_core(R"({
      "web_account": {"login": "webservice", "password": "web-secret", "login_type": 0},
      "subscribers": [
        {"login": "carol", "password": "carol-pw", "login_type": 2, "ssl_type": 2},
        {"login": "dave", "password": "dave-pw", "login_type": 1, "ssl_type": 2}
      ]})",
                     tls);
    ASSERT_EQ(ssl_core.start(), 0) << ssl_core.error();
    SimCore* plain = core_;
    core_ = &ssl_core;
    const struct {
        const char* query;
        std::string location;  // "{K}" stands for the new session key
    } cases[] = {
        {"login=carol&password=carol-pw", "cardwatch?skey={K}&cmd=refresh"},
        {"login=dave&password=dave-pw", "webgate?skey={K}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        CgiRun r = run("POST", c.query);
        ASSERT_EQ(r.key.size(), 32u) << r.out << r.err;
        std::string location = c.location;
        location.replace(location.find("{K}"), 3, r.key);
        EXPECT_EQ(r.out, std::string(kHtml) + "Location: " + location + "\n\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(kept(r.key)) << "the session was not kept over SSL";
    }
    // One TLS switch per run over two runs, each one successful.
    EXPECT_EQ(ssl_core.events("tls").size(), 2u);
    for (const std::string& l : ssl_core.events("tls")) {
        EXPECT_TRUE(SimCore::has(l, "ok", "true")) << l;
    }
    core_ = plain;
}

// With web_lang left out of the file the page's lang still reads "en", which the scenario's
// settings on the core supply; here the whole body is compared, head included.
TEST_F(WebgateProgramTest, LanguageComesFromTheCoreWhenTheFileNamesNone) {
    size_t from = mark();
    CgiRun r = run("GET", "", {"-web_lang"});
    EXPECT_EQ(body_of(r.out), form(""));
    // The web service account's own short session, ended after the question.
    ASSERT_FALSE(core_
                     ->wait_for([](const std::string& l) {
                         return SimCore::has(l, "ev", "\"close\"") &&
                                SimCore::has(l, "kind", "\"terminate\"");
                     })
                     .empty());
    bool asked = false;
    for (const std::string& l : since(from)) {
        if (SimCore::has(l, "ev", "\"login\"")) {
            EXPECT_TRUE(SimCore::has_text(l, "login", "webservice")) << l;
        }
        // The language question is the call with function 17412; any login line in this run must
        // belong to the web service account.
        asked = asked || (SimCore::has(l, "ev", "\"call\"") && SimCore::has(l, "function", 17412));
    }
    EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace WYN
