// The command registry: registration before main, lookup, removal, and the run of a command
// on its template with the response it leads to.
#include "cgi/cmd_registrar.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <string>

#include "cgi/cgi_params.h"
#include "cgi/cmd.h"
#include "cgi/page.h"
#include "cgi/prototype.h"
#include "cgi/testing/capture_output.h"
#include "cgi/testing/scratch_dir.h"
#include "dexo/dexo_client.h"

namespace WYN {
namespace {

// A command registered by its static prototype, as every program's commands are.
class StaticCmd : public Cmd {
  public:
    // Registers this object under "static_cmd" through the char* overload. The first test finds it
    // there without calling add.
    int register_self() override {
        return CmdRegistrar::instance()->add("static_cmd", "static.xml", this);
    }
    int run(xmlDocPtr, CgiParams&, DexoClient&, Page&) override { return 0; }
};
// A global object, so it exists before any test body runs.
Prototype<StaticCmd, Cmd> static_prototype;

// Records its run; writes the parameter "v" below /WYN/db, or answers with a redirect.
class RecordingCmd : public Cmd {
  public:
    explicit RecordingCmd(int result) : result_(result) {}
    int register_self() override { return 0; }
    int run(xmlDocPtr doc, CgiParams& params, DexoClient&, Page& page) override {
        ++runs;
        saw_document = doc != nullptr;
        // A negative result adds a Location header and leaves the document untouched, so a case
        // can tell the command's own answer from a render.
        if (result_ < 0) {
            page.add_header("Location: webgate");
            return result_;
        }
        std::string v;
        params.get("v", v);
        // The value of v goes under the db node, escaped by xmlNewTextChild, which is why the
        // expected output shows "AT&amp;T".
        if (xmlNodePtr db = db_node(doc)) {
            xmlNewTextChild(db, nullptr, BAD_CAST "v", BAD_CAST v.c_str());
        }
        return result_;
    }
    int runs = 0;
    bool saw_document = false;

  private:
    int result_;
};

// Echoes the skey__ parameter as an attribute and copies the whole input, so the output shows both
// the key that render passed and the filled template. 'none' would appear only if skey__ were not
// passed.
const char kEchoStyleSheet[] = R"(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:param name="skey__" select="'none'"/>
  <xsl:template match="/"><echo skey="{$skey__}"><xsl:copy-of select="/"/></echo></xsl:template>
</xsl:stylesheet>
)";

TEST(CmdRegistrarTest, PrototypeRegisteredItsCommandBeforeMain) {
    std::string tmpl;
    // Nothing in this test calls add.
    EXPECT_NE(CmdRegistrar::instance()->find("static_cmd", tmpl), nullptr);
    EXPECT_EQ(tmpl, "static.xml");
}

TEST(CmdRegistrarTest, FindAddAndRemove) {
    CmdRegistrar* reg = CmdRegistrar::instance();
    // Two distinct commands make the replacement by the second add visible.
    RecordingCmd first(0), second(0);
    EXPECT_EQ(reg->add("find_me", "first.xml", &first), 0);
    EXPECT_EQ(reg->add(std::string("find_me"), std::string("second.xml"), &second), 0);
    EXPECT_EQ(reg->add("no_template", "", &first), 0);

    struct Case {
        const char* name;
        Cmd* cmd;
        const char* tmpl;
    } cases[] = {
        {"find_me", &second, "second.xml"},  // the last registration wins
        {"no_template", &first, ""},
        {"never_registered", nullptr, ""},
    };
    for (const Case& c : cases) {
        // Starting from "stale" shows that find overwrites its out parameter, on a miss too.
        std::string tmpl = "stale";
        EXPECT_EQ(reg->find(c.name, tmpl), c.cmd) << c.name;
        EXPECT_EQ(tmpl, c.tmpl) << c.name;
    }

    // Removing a name that was never added is a no-op that still returns 0.
    EXPECT_EQ(reg->remove("never_registered"), 0);
    EXPECT_EQ(reg->remove("find_me"), 0);
    std::string tmpl = "stale";
    EXPECT_EQ(reg->find("find_me", tmpl), nullptr);
    EXPECT_EQ(tmpl, "");
    // Removing one name leaves the others registered.
    EXPECT_NE(reg->find("no_template", tmpl), nullptr);
    // The registry is shared by every test in the process, so each test removes what it added.
    reg->remove("no_template");
}

TEST(CmdRegistrarTest, RunCommandRendersParsesOrRefuses) {
    const std::string kMessage = "CmdRegistrar::run_command: xmlParseFile returns 0\n";
    // With result 0 or 3 and a valid template the page renders, with render's no-store line in the
    // headers. With -1 render is skipped, so only the headers go out, Location included. Without a
    // template document the result is 0 whatever the command returned, and kMessage is logged. An
    // unregistered name never runs the command and gives -1.
    struct Case {
        const char* name;
        bool registered;
        int result;        // what the command's run returns
        const char* tmpl;  // template file name registered
        const char* text;  // template content written, null for no file
        int expected;      // run_command's result
        int runs;          // how often the command ran
        bool saw_document;
        std::string out;  // standard output after the entry's flush
        std::string err;
    } cases[] = {
        {"renders the filled template", true, 0, "t.xml", "<WYN><db/></WYN>", 0, 1, true,
         "Content-Type: text/html\nCache-Control: no-store\n\n<echo "
         "skey=\"00000000000000000000000000000000\">"
         "<WYN><db><v>AT&amp;T</v></db></WYN></echo>\n",
         ""},
        {"a positive result renders too", true, 3, "t.xml", "<WYN><db/></WYN>", 3, 1, true,
         "Content-Type: text/html\nCache-Control: no-store\n\n<echo "
         "skey=\"00000000000000000000000000000000\">"
         "<WYN><db><v>AT&amp;T</v></db></WYN></echo>\n",
         ""},
        {"a redirect renders nothing", true, -1, "t.xml", "<WYN><db/></WYN>", -1, 1, true,
         "Content-Type: text/html\nLocation: webgate\n\n", ""},
        {"missing template", true, 0, "absent.xml", nullptr, 0, 1, false,
         "Content-Type: text/html\n\n", kMessage},
        {"malformed template", true, 0, "t.xml", "<WYN><db>", 0, 1, false,
         "Content-Type: text/html\n\n", kMessage},
        {"empty template name, result ignored", true, -1, "", nullptr, 0, 1, false,
         "Content-Type: text/html\nLocation: webgate\n\n", kMessage},
        {"unregistered command", false, 0, "t.xml", "<WYN><db/></WYN>", -1, 0, false,
         "Content-Type: text/html\n\n", ""},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        dir.write("basic.xslt", kEchoStyleSheet);
        if (c.text != nullptr) {
            dir.write(c.tmpl, c.text);
        }
        // A new command for each case, so runs and saw_document start from 0 and false.
        RecordingCmd cmd(c.result);
        if (c.registered) {
            CmdRegistrar::instance()->add("recording", c.tmpl, &cmd);
        }
        CgiParams params("v=AT%26T");
        DexoClient client;
        Page page;
        page.add_header("Content-Type: text/html");
        // This key must not reach the output: run_command sets the client's key before render.
        page.set_skey("ffffffffffffffffffffffffffffffff");  // replaced by the client's key
        int r;
        // Capture starts after the setup, so only what run_command and flush write is checked.
        CaptureOutput capture;
        r = CmdRegistrar::instance()->run_command("recording", params, client, page);
        // flush sends the headers when render did not, so the cases that render nothing still show
        // a header block.
        page.flush();
        EXPECT_EQ(r, c.expected) << c.name;
        EXPECT_EQ(cmd.runs, c.runs) << c.name;
        EXPECT_EQ(cmd.saw_document, c.saw_document) << c.name;
        EXPECT_EQ(capture.out(), c.out) << c.name;
        // libxml2 may name the parse failure first; our line ends the output.
        const std::string err = capture.err();
        // Only the tail of err, as long as c.err, is compared. With c.err empty that tail is empty
        // and always matches, so the next line checks that err is empty too.
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), c.err.size())), c.err) << c.name;
        EXPECT_EQ(c.err.empty(), err.empty()) << c.name << err;
        // Runs on every case; for the unregistered case it removes nothing.
        CmdRegistrar::instance()->remove("recording");
    }
}

TEST(CmdRegistrarTest, TemplatesAreParsedWithoutEntityExpansion) {
    ScratchDir dir;
    dir.write("basic.xslt", kEchoStyleSheet);
    dir.write("secret.txt", "TOP-SECRET");
    // The template declares an external entity naming secret.txt. parse_template passes no
    // XML_PARSE_NOENT, so &s; stays an unexpanded reference and the echoed copy must not carry the
    // file's text.
    dir.write("t.xml", "<!DOCTYPE WYN [<!ENTITY s SYSTEM 'secret.txt'>]><WYN><db>&s;</db></WYN>");
    RecordingCmd cmd(0);
    CmdRegistrar::instance()->add("entity", "t.xml", &cmd);
    CgiParams params("");
    DexoClient client;
    Page page;
    CaptureOutput capture;
    CmdRegistrar::instance()->run_command("entity", params, client, page);
    EXPECT_EQ(capture.out().find("TOP-SECRET"), std::string::npos) << capture.out();
    CmdRegistrar::instance()->remove("entity");
}

}  // namespace
}  // namespace WYN
