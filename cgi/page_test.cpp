// The response object: the header block, the style-sheet parameters and the safety of the
// transformation (no file writes, no network, no entity expansion).
#include "cgi/page.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <functional>
#include <string>

#include "cgi/cgi_request.h"
#include "cgi/testing/capture_output.h"
#include "cgi/testing/scratch_dir.h"
#include "cgi/xml_holders.h"

namespace WYN {
namespace {

// Echoes the skey__, cur_lang and start__ parameters and the whole filled document.
const char kEchoStyleSheet[] = R"(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:param name="skey__" select="'none'"/>
  <xsl:param name="cur_lang" select="'none'"/>
  <xsl:param name="start__" select="0"/>
  <xsl:template match="/">
    <echo skey="{$skey__}" lang="{$cur_lang}" start_twice="{$start__ * 2}">
      <xsl:copy-of select="/"/>
    </echo>
  </xsl:template>
</xsl:stylesheet>
)";

// XML_PARSE_NONET stops the parser fetching anything over the network; the holder can hold null
// when the text does not parse.
XmlDocHolder parse(const std::string& text) {
    return XmlDocHolder(xmlReadMemory(text.data(), static_cast<int>(text.size()), "page.xml",
                                      nullptr, XML_PARSE_NONET));
}

// One header case: steps drives the page and expected is the exact text written while the capture
// was alive.
struct HeaderCase {
    const char* name;
    std::function<void(Page&)> steps;
    const char* expected;
};

// Each case builds a fresh Page and then a CaptureOutput, so only what the steps write is
// compared.
TEST(PageTest, HeaderBlockFollowsTheStateOfThePage) {
    const HeaderCase cases[] = {
        {"no lines writes nothing, not even the empty line",
         [](Page& p) {
             // send_headers with no lines writes nothing, not even the empty line, and still
             // closes the block: the later line never appears.
             p.send_headers();
             p.add_header("Late: ignored");
             p.flush();
         },
         ""},
        {"lines in order, each with a line feed, then the empty line",
         [](Page& p) {
             p.add_header("Content-Type: text/html; charset=UTF-8");
             p.add_header("Location: webgate");
             p.flush();
             // The second flush writes nothing more, because the header block goes out only once.
             p.flush();
         },
         "Content-Type: text/html; charset=UTF-8\nLocation: webgate\n\n"},
        {"a line added after output is ignored",
         [](Page& p) {
             p.add_header("A: 1");
             // print sends the pending header block first, and B: 2, added after that, is dropped.
             p.print("body");
             p.add_header("B: 2");
             p.flush();
         },
         "A: 1\n\nbody"},
        {"a line added after clear_headers is written by the next send",
         [](Page& p) {
             p.add_header("A: 1");
             p.print(std::string("x"));
             // clear_headers opens a new block, so the next print writes a fresh block before its
             // text.
             p.clear_headers();
             p.add_header("Content-Type: text/xml");
             p.print("y");
         },
         "A: 1\n\nxContent-Type: text/xml\n\ny"},
        {"print on a page without headers writes the text alone", [](Page& p) { p.print("only"); },
         "only"},
        {"the no-store line comes once, after the lines before it",
         [](Page& p) {
             p.add_header("Content-Type: text/html");
             // The second add_no_store adds nothing, and the no-store line goes after the lines
             // that were already there.
             p.add_no_store();
             p.add_no_store();
             p.flush();
         },
         "Content-Type: text/html\nCache-Control: no-store\n\n"},
        {"a Cache-Control line of the page's own stands, in any case",
         [](Page& p) {
             // The check for an existing Cache-Control line ignores case, and an existing one
             // keeps no-store out.
             p.add_header("cache-control: private");
             p.add_no_store();
             p.flush();
         },
         "cache-control: private\n\n"},
        {"no-store after the headers went out is ignored",
         [](Page& p) {
             p.add_header("A: 1");
             p.flush();
             p.add_no_store();
             p.flush();
         },
         "A: 1\n\n"},
    };
    for (const HeaderCase& c : cases) {
        Page page;
        CaptureOutput capture;
        c.steps(page);
        EXPECT_EQ(capture.out(), c.expected) << c.name;
    }
}

// CR, LF, NUL, tab and DEL each make add_header drop the whole line while the lines already added
// stay.
TEST(PageTest, AddHeaderRefusesLinesWithControlBytes) {
    const std::string refused[] = {
        "Location: webgate\r\nSet-Cookie: a=b",
        "Location: webgate\nX: y",
        std::string("Location: a\0b", 13),
        "X: tab\there",
        "X: del\x7f",
    };
    for (const std::string& line : refused) {
        Page page;
        CaptureOutput capture;
        page.add_header("Content-Type: text/html");
        page.add_header(line);
        page.flush();
        EXPECT_EQ(capture.out(), "Content-Type: text/html\n\n") << escape_control_bytes(line);
        // The diagnostic line is one line: the control bytes are written escaped.
        const std::string err = capture.err();
        EXPECT_NE(err.find("refused"), std::string::npos);
        // The only line feed in the diagnostic is the one that ends it.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_EQ(err.find('\r'), std::string::npos);
    }
}

// The refused line goes to the log with its skey value replaced by * and the tab escaped as \x09.
TEST(PageTest, RefusedHeaderLineKeepsTheSessionKeyOutOfTheLog) {
    Page page;
    CaptureOutput capture;
    page.add_header("Location: self\tcare?skey=0123456789abcdef0123456789abcdef&cmd=user_info");
    const std::string err = capture.err();
    EXPECT_EQ(err.find("0123456789abcdef"), std::string::npos) << err;
    EXPECT_NE(err.find("self\\x09care?skey=*&cmd=user_info"), std::string::npos) << err;
}

// Upper and lower case hex both pass as given; 31 digits, a non-hex character or an empty key turn
// into 32 zeros.
TEST(PageTest, SkeyParameterIsOnlyEverThirtyTwoHexDigits) {
    struct Case {
        const char* key;
        const char* seen;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {"0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
        {"0123456789abcdef0123456789abcde", "00000000000000000000000000000000"},
        {"' or '1'='1' or 'x'='xxxxxxxxxxxx", "00000000000000000000000000000000"},
        {"0123456789abcdef0123456789abcdeg", "00000000000000000000000000000000"},
        {"", "00000000000000000000000000000000"},
    };
    // render reads basic.xslt from the directory that ScratchDir provides.
    ScratchDir dir;
    dir.write("basic.xslt", kEchoStyleSheet);
    XmlDocHolder doc = parse("<WYN><db/></WYN>");
    for (const Case& c : cases) {
        Page page;
        page.set_skey(c.key);
        CaptureOutput capture;
        page.render(doc.get());
        EXPECT_NE(capture.out().find(std::string("skey=\"") + c.seen + "\""), std::string::npos)
            << c.key << " gave " << capture.out();
    }
}

// Parameters are passed as XPath expressions: a string needs its own quotes ('en'), while a number
// goes bare (-1 doubles to -2).
TEST(PageTest, RenderPassesParametersAsXPathExpressionsAndEchoesTheDocument) {
    ScratchDir dir;
    dir.write("basic.xslt", kEchoStyleSheet);
    XmlDocHolder doc = parse("<WYN><db><v>AT&amp;T &lt;b&gt;</v></db></WYN>");
    Page page;
    page.add_header("Content-Type: text/html; charset=UTF-8");
    page.params()["cur_lang"] = "'en'";
    page.params()["start__"] = "-1";
    CaptureOutput capture;
    page.render(doc.get());
    // render adds Cache-Control: no-store after the page's own lines, copies the document with its
    // entities escaped again, and ends with a line feed.
    EXPECT_EQ(capture.out(),
              "Content-Type: text/html; charset=UTF-8\nCache-Control: no-store\n\n"
              "<echo skey=\"00000000000000000000000000000000\" lang=\"en\" start_twice=\"-2\">"
              "<WYN><db><v>AT&amp;T &lt;b&gt;</v></db></WYN></echo>\n");
}

TEST(PageTest, RenderKeptUntilExitWritesTheSameBytesAndReadsTheStyleSheetEachTime) {
    ScratchDir dir;
    dir.write("basic.xslt", kEchoStyleSheet);
    XmlDocHolder doc = parse("<WYN><db><v>AT&amp;T</v></db></WYN>");
    auto render = [&doc] {
        Page page;
        page.params()["cur_lang"] = "'en'";
        CaptureOutput capture;
        page.render(doc.get());
        return capture.out();
    };
    const std::string freed = render();
    // keep_render_until_exit is static, so it applies to every Page rendered until it is switched
    // off.
    Page::keep_render_until_exit(true);
    const std::string kept = render();
    // The next render frees what this one kept; a changed style sheet shows at once.
    const std::string again = render();
    std::string changed_sheet = kEchoStyleSheet;
    // 6 and 7 are the lengths of "<echo " and "</echo>".
    changed_sheet.replace(changed_sheet.find("<echo "), 6, "<other ");
    changed_sheet.replace(changed_sheet.find("</echo>"), 7, "</other>");
    dir.write("basic.xslt", changed_sheet);
    const std::string changed = render();
    // Switched off before the expectations run, so a failing expectation cannot leave it on for
    // later tests.
    Page::keep_render_until_exit(false);
    EXPECT_EQ(kept, freed);
    EXPECT_EQ(again, freed);
    // rfind at position 0 tests only for a prefix: the changed style sheet was read at once, not
    // the kept one.
    EXPECT_EQ(changed.rfind("<other ", 0), 0u) << changed;
    EXPECT_EQ(render(), changed);
}

// A style sheet that cannot be used still lets the headers out with no-store, writes no body, and
// logs why.
TEST(PageTest, RenderWithoutUsableStyleSheetEndsAtTheHeaders) {
    struct Case {
        const char* name;
        const char* style;  // null: no basic.xslt at all
        const char* message;
    } cases[] = {
        {"missing", nullptr, "cannot read basic.xslt"},
        {"not XML", "<xsl:stylesheet", "cannot read basic.xslt"},
        {"not a style sheet", "<html/>", "not a valid style sheet"},
        {"transformation fails",
         "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
         "<xsl:template match='/'><xsl:message terminate='yes'>stop</xsl:message>"
         "</xsl:template></xsl:stylesheet>",
         "transformation failed"},
    };
    XmlDocHolder doc = parse("<WYN><db/></WYN>");
    for (const Case& c : cases) {
        // A fresh ScratchDir per case, so the missing case really has no basic.xslt.
        ScratchDir dir;
        if (c.style != nullptr) {
            dir.write("basic.xslt", c.style);
        }
        Page page;
        page.add_header("Content-Type: text/html");
        CaptureOutput capture;
        page.render(doc.get());
        EXPECT_EQ(capture.out(), "Content-Type: text/html\nCache-Control: no-store\n\n") << c.name;
        EXPECT_NE(capture.err().find(c.message), std::string::npos) << c.name << capture.err();
    }
}

TEST(PageTest, StyleSheetCannotWriteFilesNorReadTheNetworkNorExpandEntities) {
    ScratchDir dir;
    // secret.txt sits next to basic.xslt so that an expanded entity would put its text into the
    // output.
    dir.write("secret.txt", "TOP-SECRET");
    struct Case {
        const char* name;
        const char* style;
    } cases[] = {
        {"xsl:document writes a file",
         "<xsl:stylesheet version='1.1' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
         "<xsl:template match='/'><xsl:document href='written.txt' method='text'>x"
         "</xsl:document><out/></xsl:template></xsl:stylesheet>"},
        {"document() over the network",
         "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
         "<xsl:template match='/'><out><xsl:value-of "
         "select=\"document('http://127.0.0.1:1/x.xml')\"/></out></xsl:template>"
         "</xsl:stylesheet>"},
        {"an external entity in the style sheet",
         "<!DOCTYPE xsl:stylesheet [<!ENTITY s SYSTEM 'secret.txt'>]>"
         "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
         "<xsl:template match='/'><out>&s;</out></xsl:template></xsl:stylesheet>"},
    };
    XmlDocHolder doc = parse("<WYN><db/></WYN>");
    for (const Case& c : cases) {
        // basic.xslt is overwritten in the same directory for each case, so written.txt would show
        // a file write by any earlier case too.
        dir.write("basic.xslt", c.style);
        Page page;
        CaptureOutput capture;
        page.render(doc.get());
        EXPECT_FALSE(dir.exists("written.txt")) << c.name;
        EXPECT_EQ(capture.out().find("TOP-SECRET"), std::string::npos) << c.name;
    }
}

TEST(PageTest, SkeyLinkJoinsWithAmpersandEntityOrQuestionMark) {
    // A link that already has a query gets the key after "&amp;", and one without a query gets it
    // after "?".
    EXPECT_EQ(Page::skey_link("m.cgi?cmd=a", "skey=k"), "m.cgi?cmd=a&amp;skey=k");
    EXPECT_EQ(Page::skey_link("m.cgi", "skey=k"), "m.cgi?skey=k");
}

TEST(PageTest, RewriteMenuLinksAddsTheKeyToItemsWithHref) {
    XmlDocHolder doc =
        parse("<WYN><menu><item href='a?cmd=x'/><item/><item href='b'/></menu></WYN>");
    Page page;
    // set_skey is never called, so the key added is the one a new Page holds; an item without href
    // is left as it is.
    page.rewrite_menu_links(doc.get());
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc.get(), &text, &size);
    const std::string xml(reinterpret_cast<char*>(text), size);
    xmlFree(text);
    EXPECT_NE(xml.find("<item href=\"a?cmd=x&amp;skey=blah-blah-blah\"/><item/>"
                       "<item href=\"b?skey=blah-blah-blah\"/>"),
              std::string::npos)
        << xml;
}

TEST(PageTest, PrintablesLeaveOutControlBytes) {
    CaptureOutput capture;
    // put_printable returns the byte it was given in both calls but writes only the A;
    // print_printable drops CR, LF and \x01, so the whole output is Abc.
    EXPECT_EQ(put_printable('A'), 'A');
    EXPECT_EQ(put_printable('\n'), '\n');
    print_printable("b\r\nc\x01");
    EXPECT_EQ(capture.out(), "Abc");
}

}  // namespace
}  // namespace WYN
