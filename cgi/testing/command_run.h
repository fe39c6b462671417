// CommandRun (tests only): runs one registered selfcare command once inside a subscriber's
// session on the simulated core and keeps the filled document, the result and what the
// command wrote to standard output and standard error; XPath readers look into the document.
// calls_of and items_of read the parameters that the core received from its ledger.
#pragma once

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cgi/cgi_params.h"
#include "cgi/cmd.h"
#include "cgi/cmd_registrar.h"
#include "cgi/page.h"
#include "cgi/testing/capture_output.h"
#include "cgi/xml_holders.h"
#include "dexo/dexo_client.h"
#include "tests/support/sim_core.h"

namespace WYN {

// Local time is UTC for the lifetime of this object, so that the pages' times read plainly.
class UtcZone {
  public:
    UtcZone() {
        const char* tz = getenv("TZ");
        had_ = tz != nullptr;
        old_ = had_ ? tz : "";
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    ~UtcZone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    UtcZone(const UtcZone&) = delete;
    UtcZone& operator=(const UtcZone&) = delete;

  private:
    bool had_ = false;
    std::string old_;
};

constexpr char kCommandTemplate[] = "<WYN><title>t</title><db/></WYN>";

class CommandRun {
  public:
    // connect false: the command runs on a client without a session.
    CommandRun(SimCore& core, const char* name, const std::string& query = "",
               const char* text = kCommandTemplate, bool connect = true,
               const char* login = "alice", const char* password = "alice-pw")
        : client_("127.0.0.1", static_cast<uint16_t>(core.port())) {
        doc_.reset(xmlReadMemory(text, static_cast<int>(strlen(text)), "t.xml", nullptr, 0));
        if (connect) {
            login_result = client_.login(login, password, "10.0.0.1");
        }
        std::string tmpl;
        Cmd* cmd = CmdRegistrar::instance()->find(name, tmpl);
        registered = cmd != nullptr;
        template_file = tmpl;
        if (cmd == nullptr) {
            return;
        }
        CgiParams params(query);
        Page page;
        CaptureOutput capture;
        result = cmd->run(doc_.get(), params, client_, page);
        client_.disconnect();
        out = capture.out();
        err = capture.err();
        if (connect) {
            core.wait_for_event("disconnect");
        }
    }

    // The string value of an XPath expression on the document.
    std::string text(const std::string& xpath) const {
        XPathContextHolder ctx(xmlXPathNewContext(doc_.get()));
        XPathObjectHolder obj(xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx.get()));
        if (!obj) {
            return "<bad xpath>";
        }
        XmlCharHolder s(xmlXPathCastToString(obj.get()));
        return reinterpret_cast<const char*>(s.get());
    }
    int count(const std::string& xpath) const { return std::stoi(text("count(" + xpath + ")")); }
    // The number of rows of that row name.
    int rows(const std::string& row_name) const {
        return count("/WYN/db/row[row_name='" + row_name + "']");
    }
    // The cell texts of the n-th row (from 1) of that row name.
    std::vector<std::string> cells(const std::string& row_name, int n) const {
        std::vector<std::string> out;
        const std::string row =
            "/WYN/db/row[row_name='" + row_name + "'][" + std::to_string(n) + "]";
        const int k = count(row + "/row_params/param_value");
        for (int i = 1; i <= k; ++i) {
            out.push_back(text(row + "/row_params/param_value[" + std::to_string(i) + "]"));
        }
        return out;
    }
    // The values of /WYN/db/data[var=var], or {"<none>"} when there is no such data.
    std::vector<std::string> data(const std::string& var) const {
        const std::string d = "/WYN/db/data[var='" + var + "']";
        if (count(d) == 0) {
            return {"<none>"};
        }
        std::vector<std::string> out;
        const int k = count(d + "/value");
        for (int i = 1; i <= k; ++i) {
            out.push_back(text(d + "/value[" + std::to_string(i) + "]"));
        }
        return out;
    }
    // The names of the elements below /WYN/db, in order.
    std::vector<std::string> children() const {
        std::vector<std::string> out;
        const int k = count("/WYN/db/*");
        for (int i = 1; i <= k; ++i) {
            const std::string at = "/WYN/db/*[" + std::to_string(i) + "]";
            std::string name = text("name(" + at + ")");
            if (name == "data") {
                name += ":" + text(at + "/var");
            }
            out.push_back(name);
        }
        return out;
    }
    std::string error() const { return text("/WYN/db/@error"); }

    bool registered = false;
    std::string template_file;
    int login_result = -1;
    int result = -99;
    std::string out;
    std::string err;

  private:
    XmlDocHolder doc_;
    DexoClient client_;
};

// The ledger's call lines of one function.
inline std::vector<std::string> calls_of(const SimCore& core, int function) {
    std::vector<std::string> out;
    for (const std::string& line : core.events("call")) {
        if (SimCore::has(line, "function", function)) {
            out.push_back(line);
        }
    }
    return out;
}

// The JSON text of a ledger line's "items" list, such as [{"type":"int","value":1}].
inline std::string items_of(const std::string& line) {
    const size_t at = line.find("\"items\":[");
    if (at == std::string::npos) {
        return "";
    }
    const size_t start = at + 8;
    int depth = 0;
    bool in_string = false;
    for (size_t i = start; i < line.size(); ++i) {
        const char c = line[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']' && --depth == 0) {
            return line.substr(start, i - start + 1);
        }
    }
    return "";
}

}  // namespace WYN
