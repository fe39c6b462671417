// CardPrograms: webgate's card commands and cardwatch run as the web server runs them, one
// process per request with a CGI environment, against the simulated core. The working
// directory holds the shipped templates and a style sheet that echoes what the commands wrote
// (the login field's children, then "|", then /WYN/db with its error attribute), so page data
// can be compared exactly; the page's session key shows as the skey attribute.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/cgi_process.h"
#include "tests/support/dead_port.h"
#include "tests/support/sim_core.h"

namespace WYN {

// The scenario of the card tests: a login card, PIN cards and a card number; faults: the
// scenario's call faults; more: further members of its "faults", such as "reject_login": true;
// functions: the scenario's function table.
inline std::string card_scenario(const std::string& faults = "{}", const std::string& more = "",
                                 const std::string& functions = "{}") {
    return std::string(R"({
  "faults": {"calls": )") +
           faults + (more.empty() ? "" : ", " + more) + R"(}, "functions": )" + functions + R"(,
  "web_account": {"login": "webservice", "password": "web-secret", "login_type": 0},
  "cards": [
    {"user": "card1", "password": "card1-pw", "start": 1700000000, "now": 1700000125,
     "end": 1700004125, "balance": 12.5, "address": "10.20.30.40"},
    {"user": "000001234", "password": "56781234", "start": 0, "now": 1700000000, "end": 0,
     "balance": 0.0, "address": "192.168.7.9"},
    {"user": "wide", "password": "wide-pw", "start": -2147483648, "now": 2147483647,
     "end": -2147483648, "balance": 1.0, "address": "1.2.3.4"},
    {"user": "00000a&b=", "password": "56781234", "start": 0, "now": 1700000000, "end": 0,
     "balance": 0.0, "address": "192.168.7.10"}
  ],
  "card_numbers": [{"login": "000000042", "secret": "s3cret", "id": 4242}],
  "settings": {"web_lang": "en"}
})";
}

const char kEchoSheet[] = R"XSL(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:param name="skey__"/>
  <xsl:template match="/">
    <page skey="{$skey__}">
      <xsl:copy-of select="/WYN/db/@error"/>
      <xsl:copy-of select="/WYN/form[@name='login']/field[@name='login']/node()"/>
      <xsl:text>|</xsl:text>
      <xsl:copy-of select="/WYN/db/node()"/>
    </page>
  </xsl:template>
</xsl:stylesheet>
)XSL";

const char kHtmlHead[] = "Content-Type: text/html; charset=UTF-8\n";
// The head of a rendered page, which the browser may not keep.
const char kPageHead[] = "Content-Type: text/html; charset=UTF-8\nCache-Control: no-store\n";
const char kZeroKey[] = "00000000000000000000000000000000";
const char kClientIp[] = "10.1.2.3";
const long long kClientIpWord = 10 + (1 << 8) + (2 << 16) + (3LL << 24);  // first octet lowest

class CardPrograms {
  public:
    explicit CardPrograms(SimCore& core) : core_(core) {
        char tmpl[] = "/tmp/wyn-cards-XXXXXX";
        dir_ = mkdtemp(tmpl);
        for (const char* t : {"aaa_card_login.xml", "aaa_card_login_pin.xml",
                              "aaa_registration.xml", "aaa_registration_proceed.xml",
                              "card_refresh.xml", "card_close.xml", "card_fault.xml"}) {
            const std::string from = std::string(WYN_WEB_DIR) + "/" + t;
            if (symlink(from.c_str(), (dir_ + "/" + t).c_str()) != 0) {
                perror("symlink");
            }
        }
        std::ofstream(dir_ + "/basic.xslt") << kEchoSheet;
    }
    ~CardPrograms() {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
            perror("rm");
        }
    }
    CardPrograms(const CardPrograms&) = delete;
    CardPrograms& operator=(const CardPrograms&) = delete;

    const std::string& dir() const { return dir_; }

    // A variable of every later request's environment.
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
    // A later request still running after this many seconds is ended (status -1).
    void set_alarm(unsigned seconds) { alarm_ = seconds; }

    // Runs program once. The settings file: the extra lines first (the first value of a key
    // wins), then the core, the web service account and web_lang. ledger() then holds the
    // lines of this request.
    CgiResult request(const std::string& program, const std::string& method,
                      const std::string& query, const std::vector<std::string>& extra = {}) {
        std::ofstream cfg(dir_ + "/web5.cfg", std::ios::trunc);
        for (const std::string& line : extra) {
            cfg << line << "\n";
        }
        cfg << "core_host = 127.0.0.1\ncore_port = " << core_.port()
            << "\nweb_login = webservice\nweb_password = web-secret\nweb_lang = 'en'\n";
        cfg.close();
        const size_t before = core_.ledger().size();
        std::map<std::string, std::string> env = {
            {"REQUEST_METHOD", method},
            {"REMOTE_ADDR", kClientIp},
            {"HTTP_HOST", "127.0.0.1:8080"},
            {"REQUEST_URI", "/" + program},
            {"WYN5_WEB_CONFIG", dir_ + "/web5.cfg"},
            {"TZ", "UTC"},
        };
        env.insert(env_.begin(), env_.end());
        std::string body;
        if (method == "GET") {
            env["QUERY_STRING"] = query;
            env["REQUEST_URI"] += "?" + query;
        } else {
            body = query;
            env["CONTENT_LENGTH"] = std::to_string(body.size());
        }
        const std::string path = program == "cardwatch" ? WYN_CARDWATCH_BIN : WYN_WEBGATE_BIN;
        CgiResult r = run_cgi(path, env, body, dir_, alarm_);
        // Every connection of the request has ended once the core logged its disconnect.
        lines_ = core_.lines_once_closed(before);
        return r;
    }

    const std::vector<std::string>& ledger() const { return lines_; }

    std::vector<std::string> events(const std::string& ev) const {
        std::vector<std::string> out;
        for (const std::string& line : lines_) {
            if (SimCore::has(line, "ev", SimCore::json_quote(ev))) {
                out.push_back(line);
            }
        }
        return out;
    }

    // The keys of the web service account's sessions that this request opened.
    std::vector<std::string> service_keys() const {
        std::vector<std::string> keys;
        for (const std::string& l : events("login")) {
            if (SimCore::has_text(l, "login", "webservice") &&
                SimCore::has(l, "accepted", "true")) {
                keys.push_back(field(l, "skey"));
            }
        }
        return keys;
    }

    // Whether every session the request opened was ended with the terminate kind.
    bool all_terminated() const {
        for (const std::string& key : service_keys()) {
            bool ended = false;
            for (const std::string& l : events("close")) {
                ended = ended || (SimCore::has_text(l, "skey", key) &&
                                  SimCore::has(l, "kind", "\"terminate\""));
            }
            if (!ended) {
                return false;
            }
        }
        return true;
    }

    // The items of the request's calls of function id, as the ledger writes them.
    std::vector<std::string> call_items(int id) const {
        std::vector<std::string> out;
        for (const std::string& l : events("call")) {
            if (SimCore::has(l, "function", id)) {
                const size_t at = l.find("\"items\":[");
                out.push_back(at == std::string::npos ? ""
                                                      : l.substr(at + 8, l.find(']', at) - at - 7));
            }
        }
        return out;
    }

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

    // Ledger items: I(5) is {"type":"int","value":5}, S("x") a string.
    static std::string I(long long v) {
        return "{\"type\":\"int\",\"value\":" + std::to_string(v) + "}";
    }
    static std::string S(const std::string& v) {
        return "{\"type\":\"string\",\"value\":" + SimCore::json_quote(v) + "}";
    }
    static std::string items(const std::vector<std::string>& parts) {
        std::string out = "[";
        for (size_t i = 0; i < parts.size(); ++i) {
            out += (i ? "," : "") + parts[i];
        }
        return out + "]";
    }

    // The body after the header block, trailing line ends cut.
    static std::string body_of(const std::string& out) {
        const size_t end = out.find("\n\n");
        std::string body = end == std::string::npos ? "" : out.substr(end + 2);
        while (!body.empty() && body.back() == '\n') {
            body.pop_back();
        }
        return body;
    }

    // The echo page: <page skey="key"[ error="ERROR"]>field|db</page>.
    static std::string page(const std::string& field, const std::string& db,
                            const std::string& key = kZeroKey, bool error = false) {
        return "<page skey=\"" + key + "\"" + (error ? " error=\"ERROR\"" : "") + ">" + field +
               "|" + db + "</page>";
    }
    static std::string data(const std::string& var, const std::string& value) {
        return "<data><var>" + var + "</var>" + "<value>" + value + "</value>" + "</data>";
    }
    // The mark of a page whose core failed the command, as against one that refused its card.
    static std::string core_fault() { return data("core_fault", "yes"); }

  private:
    SimCore& core_;
    std::string dir_;
    std::map<std::string, std::string> env_;
    std::vector<std::string> lines_;
    unsigned alarm_ = 120;
};

}  // namespace WYN
