/*
 * Exercises the request intake end to end through take_request, and its helpers directly. Env
 * builds a null-terminated array of NAME=VALUE texts that CgiEnv reads as a process environment.
 * take adds the CONTENT_LENGTH a web server would send, feeds the body from a string stream and
 * keeps the diagnostic line in Taken. param returns "<absent>" when a name is missing. Only the
 * body-length test reads from a real pipe through stdio, so that a read waiting past
 * CONTENT_LENGTH shows up as a timeout instead of a hang.
 */
#include "cgi/cgi_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#include <future>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

namespace WYN {
namespace {

// A CGI environment from "NAME=VALUE" texts.
class Env {
  public:
    explicit Env(std::vector<std::string> vars) : vars_(std::move(vars)) {
        for (std::string& v : vars_) {
            // The pointers point into vars_ after the move, so they stay valid only while Env
            // lives; every test keeps env in scope for as long as its table is used.
            ptrs_.push_back(&v[0]);
        }
        ptrs_.push_back(nullptr);
    }
    CgiEnv table() { return CgiEnv(ptrs_.data()); }

  private:
    std::vector<std::string> vars_;
    std::vector<char*> ptrs_;
};

struct Taken {
    CgiRequest req;
    std::string diag;
};

// A body comes with its CONTENT_LENGTH, as a web server sends it, unless vars give one.
Taken take(std::vector<std::string> vars, const std::string& body = "") {
    bool has_length = false;
    for (const std::string& v : vars) {
        // rfind at position 0 is a prefix test: only a var that begins with CONTENT_LENGTH=
        // counts.
        has_length = has_length || v.rfind("CONTENT_LENGTH=", 0) == 0;
    }
    if (!has_length && !body.empty()) {
        vars.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    }
    Env env(std::move(vars));
    std::istringstream in(body);
    std::ostringstream err;
    Taken t{take_request(env.table(), in, err), ""};
    t.diag = err.str();
    return t;
}

// v keeps "<absent>" when get finds no such name, as the expectations rely on, which tells a
// missing parameter from an empty one.
std::string param(const CgiRequest& req, const char* name) {
    std::string v = "<absent>";
    req.params.get(name, v);
    return v;
}

TEST(CgiEnvTest, TableFromEnvironmentArray) {
    // Of the two A entries the later one wins; an entry without '=' and a name never given both
    // read as empty, and only the first '=' of B splits name from value.
    Env env({"A=1", "NOEQ", "B=x=y", "A=2", "E="});
    CgiEnv table = env.table();
    EXPECT_EQ(table.get("A"), "2");
    EXPECT_EQ(table.get("B"), "x=y");
    EXPECT_EQ(table.get("E"), "");
    EXPECT_EQ(table.get("NOEQ"), "");
    EXPECT_EQ(table.get("MISSING"), "");
}

TEST(CgiRequestTest, QueryFromGetAndPost) {
    const struct {
        const char* method;
        const char* query_string;
        const char* body;
        const char* a;
        const char* b;
    } cases[] = {
        {"GET", "a=1&b=2", "a=7", "1", "2"},
        {"POST", "a=7", "a=1&b=2", "1", "2"},
        {"POST", "", "a=1\r\n&b=2", "1", "2"},
        {"POST", "", "a=1&b=2\n", "1", "2"},
        {"POST", "", "a=1& b=\t2 ", "1", "2"},
        {"POST", "", "a=x%2\n6y&b=2", "x&y", "2"},
        {"GET", "a=p%26q%3Dr", "", "p&q=r", "<absent>"},
        {"HEAD", "a=1", "a=1", "<absent>", "<absent>"},
        {"get", "a=1", "", "<absent>", "<absent>"},
    };
    // GET takes only QUERY_STRING and POST only the body; in the "x%2\n6y" case the line feed is
    // dropped before decoding, so the joined "%26" decodes to '&'.
    for (const auto& c : cases) {
        Taken t = take({std::string("REQUEST_METHOD=") + c.method,
                        std::string("QUERY_STRING=") + c.query_string},
                       c.body);
        EXPECT_EQ(param(t.req, "a"), c.a) << c.method << " " << c.body;
        EXPECT_EQ(param(t.req, "b"), c.b) << c.method << " " << c.body;
    }
}

TEST(CgiRequestTest, BodyIsExactlyContentLengthBytes) {
    const struct {
        const char* length;  // nullptr: no CONTENT_LENGTH
        std::string bytes;   // what the server writes to standard input
        bool open;           // the server keeps standard input open after the bytes
        const char* query;
    } cases[] = {
        {"7", "a=1&b=2&c=3", true, "a=1&b=2"},
        {"9", "a=1\r\n&b=2 c=3", true, "a=1&b=2"},
        {"0", "a=1", true, ""},
        // A body that ends early counts for nothing.
        {"20", "a=1&b=2", false, ""},
        {"99999999999999999999", "a=1", false, ""},
        // Without a usable length there is no body.
        {nullptr, "a=1", false, ""},
        {"", "a=1", false, ""},
        {"-3", "a=1", false, ""},
        {"3x", "a=1", false, ""},
    };
    // In the "9" case the first nine bytes are "a=1\r\n&b=2", whose words join to "a=1&b=2", and "
    // c=3" is never read; a length of twenty nines gives "", as do a missing, empty, signed or
    // non-numeric one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes + " with CONTENT_LENGTH " + (c.length ? c.length : "(none)"));
        std::vector<std::string> vars = {"REQUEST_METHOD=POST"};
        if (c.length != nullptr) {
            vars.push_back(std::string("CONTENT_LENGTH=") + c.length);
        }
        Env env(vars);
        int fds[2];
        // The pipe plays the web server's standard input: the bytes are written up front, and in
        // the closed cases the write end is shut at once so the reader meets end of input.
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        if (!c.open) {
            close(fds[1]);
        }
        // Standard input as the programs read it: std::cin over stdio.
        FILE* file = fdopen(fds[0], "r");
        ASSERT_NE(file, nullptr);
        __gnu_cxx::stdio_sync_filebuf<char> buf(file);
        std::istream in(&buf);
        CgiEnv table = env.table();
        // The read runs on a thread of its own, so a read that blocks on the still-open pipe is
        // seen as a timeout rather than a stuck test.
        auto read = std::async(std::launch::async, [&] { return read_query_text(table, in); });
        const bool returned = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (c.open) {
            close(fds[1]);  // lets a read that waits for the end of input return
        }
        EXPECT_TRUE(returned) << "the read waited for the end of standard input";
        // get waits for the thread; a read that had blocked is released by the close of the write
        // end above.
        EXPECT_EQ(read.get(), c.query);
        fclose(file);
    }
}

TEST(CgiRequestTest, SessionKeyPaddedOrCut) {
    const std::string zeros(32, '0');
    const struct {
        const char* query;
        std::string skey;
    } cases[] = {
        {"", zeros},
        {"skey=", zeros},
        {"skey=abc", "abc" + std::string(29, '0')},
        {"skey=0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef"},
        {"skey=0123456789ABCDEF0123456789abcdef", "0123456789ABCDEF0123456789abcdef"},
    };
    // An absent or empty key is padded to 32 '0' characters, "abc" is padded on the right, a
    // 44-character key keeps its first 32, and letter case is kept.
    for (const auto& c : cases) {
        Taken t = take({"REQUEST_METHOD=GET", std::string("QUERY_STRING=") + c.query});
        EXPECT_EQ(t.req.skey, c.skey) << c.query;
        EXPECT_EQ(t.req.skey.size(), 32u);
    }
}

TEST(CgiRequestTest, CommandName) {
    EXPECT_EQ(take({"REQUEST_METHOD=GET", "QUERY_STRING=cmd=user_info"}).req.cmd, "user_info");
    EXPECT_EQ(take({"REQUEST_METHOD=GET", "QUERY_STRING=x=1"}).req.cmd, "");
}

TEST(CgiRequestTest, RedirectSetsRefererFromHostAndUri) {
    const struct {
        const char* query;
        const char* referer;
    } cases[] = {
        {"redirect=1&http_referer=http://evil/", "http://shop.example:8080/webgate?a=1"},
        {"redirect=&http_referer=http://kept/", "http://kept/"},
        {"http_referer=http://kept/", "http://kept/"},
        {"redirect=yes", "http://shop.example:8080/webgate?a=1"},
    };
    for (const auto& c : cases) {
        Taken t = take({"REQUEST_METHOD=GET", std::string("QUERY_STRING=") + c.query,
                        "HTTP_HOST=shop.example:8080", "REQUEST_URI=/webgate?a=1"});
        EXPECT_EQ(param(t.req, "http_referer"), c.referer) << c.query;
        if (std::string(c.query).rfind("redirect", 0) == 0) {
            EXPECT_NE(param(t.req, "redirect"), "<absent>") << c.query;  // stays in the table
        }
    }
}

TEST(CgiRequestTest, RefererFromTheOwnUrlLeavesOutSecrets) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    const struct {
        std::string uri;
        std::string referer;  // after "http://h"
    } cases[] = {
        {"/webgate?cmd=card_login&login=card1&password=card1-pw&redirect=1",
         "/webgate?cmd=card_login&login=card1&redirect=1"},
        // The PIN login's code holds the PIN.
        {"/webgate?cmd=card_login_pin&login=123456781234&redirect=1",
         "/webgate?cmd=card_login_pin&redirect=1"},
        {"/webgate?login=123456781234&cmd=card%5Flogin_pin&redirect=1",
         "/webgate?cmd=card%5Flogin_pin&redirect=1"},
        {"/cardwatch?skey=" + key + "&cmd=refresh&redirect=1", "/cardwatch?cmd=refresh&redirect=1"},
        {"/selfcare?redirect=1&old_password=a&new_password=b&new_password_ret=c&x=%41",
         "/selfcare?redirect=1&x=%41"},
        // Names as the parameter table reads them; empty pieces stay.
        {"/w?pass%77ord=x&secret&redirect=1&&password", "/w?redirect=1&"},
        {"/w?a=password&passwordx=1&redirect=1", "/w?a=password&passwordx=1&redirect=1"},
        {"/webgate?cmd=login&login=alice&redirect=1", "/webgate?cmd=login&login=alice&redirect=1"},
        {"/webgate", "/webgate"},
    };
    // The referer is built from REQUEST_URI, not QUERY_STRING, so each case's URI is what gets
    // filtered; login survives except under card_login_pin, even when that command comes after
    // login or is percent-encoded.
    for (const auto& c : cases) {
        Taken t = take({"REQUEST_METHOD=GET", "QUERY_STRING=redirect=1", "HTTP_HOST=h",
                        "REQUEST_URI=" + c.uri});
        // In the /w case pass%77ord and the bare secret are dropped by their decoded names while
        // the empty piece between "&&" stays, giving "/w?redirect=1&"; a secret word as a value,
        // or a longer name such as passwordx, is kept.
        EXPECT_EQ(param(t.req, "http_referer"), "http://h" + c.referer) << c.uri;
    }
}

TEST(CgiRequestTest, ClientAddressFromServerOnly) {
    const struct {
        std::vector<std::string> env;
        const char* ip;
    } cases[] = {
        {{"REQUEST_METHOD=GET", "QUERY_STRING=__internal_client_ip=6.6.6.6",
          "REMOTE_ADDR=10.1.2.3"},
         "10.1.2.3"},
        {{"REQUEST_METHOD=GET", "QUERY_STRING=__internal_client_ip=6.6.6.6"}, "0.0.0.0"},
        {{"REQUEST_METHOD=GET", "REMOTE_ADDR="}, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        Env env(c.env);
        CgiEnv table = env.table();
        std::istringstream in;
        std::ostringstream err;
        CgiRequest req = take_request(table, in, err);
        set_client_address(req, table);
        EXPECT_EQ(param(req, "__internal_client_ip"), c.ip);
        EXPECT_EQ(req.remote_addr, c.ip);
    }
}

TEST(CgiRequestTest, DiagnosticLineMasksSecretsAndEscapesControlBytes) {
    const std::string key = "0123456789abcdef0123456789ABCDEF";
    const struct {
        std::string query;
        std::string line;
    } cases[] = {
        {"cmd=login&login=bob&password=s%26cret", "cmd=login&login=*&password=*"},
        {"skey=" + key + "&cmd=user_info", "skey=*&cmd=user_info"},
        {"old_password=a&new_password=b&new_password_ret=c&secret=d",
         "old_password=*&new_password=*&new_password_ret=*&secret=*"},
        {"pass%77ord=x", "password=*"},
        {"http_referer=http%3A%2F%2Fh%2Fselfcare%3Fskey%3D" + key + "%26cmd%3Dx",
         "http_referer=http://h/selfcare?skey=*&cmd=x"},
        {"note=skey=abc", "note=skey=abc"},
        {"note=a%0d%0aLocation:%20x%7f", "note=a\\x0d\\x0aLocation: x\\x7f"},
        {"a=1&&b&=c", "a=1&&b&=c"},
        {"password", "password"},
        {"", ""},
    };
    // login is masked here whatever the command, unlike in the referer; "skey=abc" stays because
    // fewer than 32 hex digits follow it, and the encoded CR, LF and DEL are decoded first, then
    // written as \x0d, \x0a and \x7f.
    for (const auto& c : cases) {
        Taken t = take({"REQUEST_METHOD=GET", "QUERY_STRING=" + c.query});
        EXPECT_EQ(t.diag, "QUERY_STRING <" + c.line + ">\n") << c.query;
    }
}

TEST(CgiRequestTest, LogTextIsCutAtItsLimitWithAMark) {
    const std::string a(log_text_limit, 'a');
    const std::string shorter(log_text_limit - 1, 'a');
    std::string escaped_line_feeds;
    // 256 escapes of four bytes fill the 1024-byte limit exactly, so the 257th line feed is where
    // the cut falls.
    for (std::size_t i = 0; i < log_text_limit / 4; ++i) {
        escaped_line_feeds += "\\x0a";
    }
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {a, a},
        {a + "b", a + "[...cut, 1025 bytes in all]"},
        // A two-byte character that would cross the limit goes whole.
        {shorter + "\xc3\xa9", shorter + "[...cut, 1025 bytes in all]"},
        // So does an escape.
        {shorter + "\n", shorter + "[...cut, 1024 bytes in all]"},
        {std::string(3000, '\n'), escaped_line_feeds + "[...cut, 3000 bytes in all]"},
    };
    // A text of exactly log_text_limit bytes passes with no mark; one byte more cuts back to the
    // limit, and the mark always gives the size of the whole input.
    for (const auto& c : cases) {
        EXPECT_EQ(escape_control_bytes(c.text), c.shown) << c.text.size();
    }
    // The request intake's line: a 100,000-byte value does not reach the log whole.
    const std::string note(100000, 'n');
    // take adds a CONTENT_LENGTH of 200,012; the line shows the first 1024 bytes of the masked
    // text, with its size of 100,013 in the mark, while the parameter table keeps the whole note.
    Taken t = take({"REQUEST_METHOD=POST"}, "login=" + note + "&note=" + note);
    const std::string masked = "login=*&note=" + note;
    EXPECT_EQ(t.diag, "QUERY_STRING <" + masked.substr(0, log_text_limit) + "[...cut, " +
                          std::to_string(masked.size()) + " bytes in all]>\n");
    EXPECT_EQ(param(t.req, "note"), note);
}

}  // namespace
}  // namespace WYN
