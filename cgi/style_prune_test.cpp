// The trimmed style sheet: which templates go and which stay, the sheets that are kept whole,
// the cut text (line numbers, markup that hides tags), and the shipped basic.xslt giving every
// shipped template, empty and filled, the same bytes as the whole sheet.
#include "cgi/style_prune.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxslt/xsltutils.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cgi/cmd.h"
#include "cgi/page.h"
#include "cgi/testing/capture_output.h"
#include "cgi/testing/rendered_page.h"
#include "cgi/testing/scratch_dir.h"
#include "cgi/xml_holders.h"

namespace WYN {
namespace {

// The session key given both to rendered_page and, quoted, as render_whole's skey__ parameter, so
// the two renders see the same key and can match byte for byte.
const char kKey[] = "0123456789abcdef0123456789abcdef";

// Parses with network access off; the holder is null when the text is not well-formed, which the
// tests check with ASSERT_TRUE before use.
XmlDocHolder parse(const std::string& text) {
    return XmlDocHolder(xmlReadMemory(text.data(), static_cast<int>(text.size()), "t.xml", nullptr,
                                      XML_PARSE_NONET));
}

// root_attributes is pasted right after the xsl namespace declaration, so it must start with a
// blank. The XML declaration with its line end is 22 characters, which is why the DOCTYPE case
// takes substr(22) to put its own declaration first.
std::string sheet(const std::string& body, const std::string& root_attributes = "") {
    return "<?xml version=\"1.0\"?>\n<xsl:stylesheet version=\"1.0\" "
           "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"" +
           root_attributes + ">\n" + body + "</xsl:stylesheet>\n";
}

// The match or name of each template left in a sheet, in order.
std::vector<std::string> templates_of(xmlDocPtr style) {
    // Matches children by local name only and reports a template by its match when it has one,
    // else by its name, so the "b" template named "named-b" would show as "b". The sheet must have
    // a root element.
    std::vector<std::string> left;
    for (xmlNodePtr n = xmlDocGetRootElement(style)->children; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST "template")) {
            XmlCharHolder match(xmlGetProp(n, BAD_CAST "match"));
            XmlCharHolder name(xmlGetProp(n, BAD_CAST "name"));
            left.push_back(match ? reinterpret_cast<const char*>(match.get())
                                 : reinterpret_cast<const char*>(name.get()));
        }
    }
    return left;
}

// With the source <r><a id="1"/><y/></r> the elements are r, a and y. Six templates go: b; c[@k =
// '|'] | z, since neither c nor z is present and the bar inside the predicate must not split the
// union; p/q[1]; the b named named-b that nothing calls; unused; and used-by-unused, which only
// unused calls. used stays through the a template, used-too through used, and from-variable
// through the top-level variable. child::b stays although b is absent.
const char kTemplates[] =
    "<xsl:template match=\"/\"><xsl:apply-templates/></xsl:template>\n"
    "<xsl:template match=\"a\"><xsl:call-template name=\"used\"/></xsl:template>\n"
    "<xsl:template match=\"b\">b</xsl:template>\n"
    "<xsl:template match=\"x | y\">xy</xsl:template>\n"
    "<xsl:template match=\"c[@k = '|'] | z\">c</xsl:template>\n"
    "<xsl:template match=\"p/q[1]\">q</xsl:template>\n"
    "<xsl:template match=\"r//a\">ra</xsl:template>\n"
    "<xsl:template match=\"*\">any</xsl:template>\n"
    "<xsl:template match=\"text()\">t</xsl:template>\n"
    "<xsl:template match=\"@id\">i</xsl:template>\n"
    "<xsl:template match=\"child::b\">cb</xsl:template>\n"
    "<xsl:template match=\"b\" name=\"named-b\">nb</xsl:template>\n"
    "<xsl:template name=\"used\"><xsl:call-template name=\"used-too\"/></xsl:template>\n"
    "<xsl:template name=\"used-too\">u</xsl:template>\n"
    "<xsl:template name=\"unused\"><xsl:call-template name=\"used-by-unused\"/></xsl:template>\n"
    "<xsl:template name=\"used-by-unused\">v</xsl:template>\n"
    "<xsl:template name=\"from-variable\">w</xsl:template>\n"
    "<xsl:variable name=\"v\"><xsl:call-template name=\"from-variable\"/></xsl:variable>\n";

// The 17 templates of kTemplates less the six removed, in document order.
const std::vector<std::string> kLeft = {"/",    "a",        "x | y",        "r//a",
                                        "*",    "text()",   "@id",          "child::b",
                                        "used", "used-too", "from-variable"};

TEST(StylePruneTest, KeepsWhatCanMatchTheSourceAndWhatKeptTemplatesCall) {
    XmlDocHolder source = parse("<r><a id=\"1\"/><y/></r>");
    XmlDocHolder style = parse(sheet(kTemplates));
    // Six removed, as traced at kTemplates.
    EXPECT_EQ(prune_unused_templates(style.get(), source.get()), 6);
    EXPECT_EQ(templates_of(style.get()), kLeft);
}

TEST(StylePruneTest, SheetsThatCanReachBeyondTheSourceStayWhole) {
    XmlDocHolder source = parse("<r/>");
    // Each case holds all of kTemplates, so a prune would remove six there; 0 shows the sheet was
    // left whole for document(), EXSLT node-set(), a declared extension prefix and an import.
    const std::string cases[] = {
        sheet(std::string(kTemplates) +
              "<xsl:template match=\"r\"><xsl:apply-templates select=\"document('o.xml')\"/>"
              "</xsl:template>\n"),
        sheet(std::string(kTemplates) + "<xsl:template match=\"r\"><xsl:apply-templates "
                                        "select=\"e:node-set($v)\"/></xsl:template>\n",
              " xmlns:e=\"http://exslt.org/common\""),
        sheet(kTemplates, " xmlns:e=\"http://exslt.org/common\" extension-element-prefixes=\"e\""),
        sheet("<xsl:import href=\"other.xslt\"/>\n" + std::string(kTemplates)),
    };
    for (const std::string& text : cases) {
        XmlDocHolder style = parse(text);
        ASSERT_TRUE(style) << text;
        EXPECT_EQ(prune_unused_templates(style.get(), source.get()), 0) << text;
    }
    // A literal-result-element sheet, whose root is html rather than xsl:stylesheet or
    // xsl:transform.
    XmlDocHolder literal = parse(
        "<html xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
        "xsl:version=\"1.0\"><xsl:value-of select=\"/\"/></html>");
    EXPECT_EQ(prune_unused_templates(literal.get(), source.get()), 0);
}

// The file is cut as the tree is pruned; what is cut leaves its line ends, so the elements left
// keep their line numbers.
TEST(StylePruneTest, ReadsTheFileCutAndKeepsLineNumbers) {
    ScratchDir dir;
    // The leading comment holds a template start tag; the first b template hides end tags in
    // CDATA, a comment and a processing instruction; the second holds an element whose name begins
    // with template. The cut must pass over all of them. Both b templates go, as b is absent,
    // while last stays because the source holds <last/>.
    const std::string text = sheet(
        "<!-- a comment with <xsl:template match=\"a\"> in it -->\n" + std::string(kTemplates) +
        "<xsl:template match=\"b\">\n  <![CDATA[ </xsl:template> ]]>\n"
        "  <!-- </xsl:template> -->\n  <?pi </xsl:template> ?>\n</xsl:template>\n"
        "<xsl:template match=\"b\"><xsl:template-like/>x</xsl:template>\n"
        "<xsl:template match=\"last\">z</xsl:template>\n");
    dir.write("s.xslt", text);
    XmlDocHolder source = parse("<r><a id=\"1\"/><y/><last/></r>");
    XmlDocHolder style(read_style_sheet_for("s.xslt", XML_PARSE_NONET, source.get()));
    ASSERT_TRUE(style);
    std::vector<std::string> left = kLeft;
    left.push_back("last");
    EXPECT_EQ(templates_of(style.get()), left);
    // The line of the last template in the written text: the newlines before its match attribute,
    // plus one. It equals the parsed line only if every cut part kept its line ends.
    const long expected_line =
        std::count(text.begin(), text.begin() + text.find("match=\"last\""), '\n') + 1;
    xmlNodePtr last = nullptr;
    for (xmlNodePtr n = xmlDocGetRootElement(style.get())->children; n != nullptr; n = n->next) {
        // Ends on the last element child, which is the "last" template.
        last = n->type == XML_ELEMENT_NODE ? n : last;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(xmlGetLineNo(last), expected_line);
    // The document carries the file's path as its URL although it was parsed from cut text.
    EXPECT_STREQ(reinterpret_cast<const char*>(style->URL), "s.xslt");
}

// The text cut alone leaves what the tree prune leaves, named templates included, and keeps
// every line end.
TEST(StylePruneTest, TextCutLeavesWhatThePruneLeaves) {
    XmlDocHolder source = parse("<r><a id=\"1\"/><y/></r>");
    const std::string text = sheet(kTemplates);
    const std::string cut = cut_unused_templates(text, source.get());
    ASSERT_FALSE(cut.empty());
    EXPECT_LT(cut.size(), text.size());
    // Every removed template leaves its newlines, so the counts agree.
    EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
    XmlDocHolder style = parse(cut);
    ASSERT_TRUE(style);
    EXPECT_EQ(templates_of(style.get()), kLeft);
}

TEST(StylePruneTest, ReadsWholeWhatItCannotCutAndFailsWhatIsNotWellFormed) {
    ScratchDir dir;
    XmlDocHolder source = parse("<r><a id=\"1\"/><y/></r>");
    struct Case {
        const char* what;
        std::string text;
        bool well_formed;
        size_t templates;
    };
    // A DOCTYPE sheet is read whole and the tree prune still leaves the 11 of kLeft. With
    // document() nothing goes, so the 17 and the added one remain. The entity case's only template
    // matches b, absent from source, so none remain. The last two are not well-formed and give
    // null, the last one although its only template is kept.
    const Case cases[] = {
        {"a DOCTYPE", "<!DOCTYPE x>\n" + sheet(kTemplates).substr(22), true, kLeft.size()},
        {"a kept part that uses document()",
         sheet(std::string(kTemplates) + "<xsl:template match=\"a\"><xsl:value-of "
                                         "select=\"document('x')\"/></xsl:template>\n"),
         true, 18},
        {"an entity in a pattern",
         sheet("<xsl:template match=\"b[@k = '&amp;']\">x</xsl:template>\n"), true, 0},
        {"a sheet cut short", sheet(kTemplates).substr(0, 300), false, 0},
        {"a kept template that is not well-formed",
         sheet("<xsl:template match=\"a\"><p></xsl:template>\n"), false, 0},
    };
    for (const Case& c : cases) {
        dir.write("s.xslt", c.text);
        // libxml2 reports parse errors on standard error; the capture keeps them out of the test
        // output for the malformed cases.
        CaptureOutput capture;
        XmlDocHolder style(read_style_sheet_for("s.xslt", XML_PARSE_NONET, source.get()));
        capture.finish();
        EXPECT_EQ(static_cast<bool>(style), c.well_formed) << c.what;
        if (style) {
            EXPECT_EQ(templates_of(style.get()).size(), c.templates) << c.what;
        }
    }
    // A file that cannot be read gives null too.
    EXPECT_EQ(read_style_sheet_for("missing.xslt", XML_PARSE_NONET, source.get()), nullptr);
}

// A Cmd whose register_self and run do nothing, so fill can call the add_ methods it inherits.
class PlainCmd : public Cmd {
  public:
    int register_self() override { return 0; }
    int run(xmlDocPtr, CgiParams&, DexoClient&, Page&) override { return 0; }
};

// Data for every row, value and form field that a template names, so that its templates fire.
void fill(xmlDocPtr doc) {
    PlainCmd cmd;
    xmlNodePtr db = Cmd::db_node(doc);
    XPathContextHolder ctx(xmlXPathNewContext(doc));
    // Evaluates path on the page document and passes each matched node's text to add. The guards
    // skip a failed evaluation and a result that is not a node-set.
    auto each = [&](const char* path, auto add) {
        XPathObjectHolder found(xmlXPathEvalExpression(BAD_CAST path, ctx.get()));
        for (int i = 0; found && found->nodesetval && i < found->nodesetval->nodeNr; ++i) {
            XmlCharHolder value(xmlNodeGetContent(found->nodesetval->nodeTab[i]));
            add(std::string(reinterpret_cast<const char*>(value.get())));
        }
    };
    each("//facts/@row", [&](const std::string& row) {
        std::map<std::string, std::string> values;
        each(("//facts[@row='" + row + "']/fact/@name").c_str(),
             [&](const std::string& name) { values[name] = "<" + name + "> & \"x\""; });
        cmd.add_named_row(values, row.c_str(), db);
    });
    each("//table/@row | //missing/@row", [&](const std::string& row) {
        // Rows named by table and by missing both get the same two three-cell rows.
        cmd.add_rows({{"1", "a&b", "c"}, {"2", "d", "<e>"}}, row.c_str(), db);
    });
    each("//@var | //@data", [&](const std::string& var) { cmd.add_data({"1"}, var.c_str(), db); });
    cmd.add_data({"yes"}, "do_redirect", db);
    cmd.add_data({"https://example.org/?a=1&b=2"}, "referer", db);
    cmd.add_accounts({5001, 5002}, 5002, db);
    const time_t start = 1700000000;
    // The date range spans 40 days of 86400 seconds, broken down as UTC by gmtime_r.
    const time_t end = start + 86400 * 40;
    struct tm a {};
    struct tm b {};
    gmtime_r(&start, &a);
    gmtime_r(&end, &b);
    cmd.add_dates(&a, &b, db);
}

// The whole sheet, compiled as libxslt reads it, applied with the page's parameters.
std::string render_whole(xmlDocPtr doc) {
    // basic.xslt read with options 0 and compiled without pruning, the reference the trimmed
    // render is held to.
    XsltStylesheetHolder style(xsltParseStylesheetDoc(xmlReadFile("basic.xslt", nullptr, 0)));
    // Quoted so libxslt reads the parameter as an XPath string literal, the same form
    // rendered_page uses for cur_lang.
    const std::string key = std::string("'") + kKey + "'";
    const char* params[] = {"skey__", key.c_str(), "cur_lang", "'en'", nullptr};
    XmlDocHolder result(xsltApplyStylesheet(style.get(), doc, params));
    xmlChar* text = nullptr;
    int size = 0;
    // Serializes by the sheet's xsl:output settings; the buffer comes from libxml2, so it is
    // copied and then freed with xmlFree.
    xsltSaveResultToString(&text, &size, result.get(), style.get());
    std::string out(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    xmlFree(text);
    return out;
}

TEST(StylePruneTest, EveryShippedPageRendersAsWithTheWholeSheet) {
    char cwd[4096];
    const std::string old = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    // The pages and basic.xslt are read by relative name, so the test runs inside the web
    // directory and returns to old at the end.
    ASSERT_EQ(chdir(WYN_WEB_DIR), 0);
    xmlKeepBlanksDefault(0);
    std::set<std::string> files;
    DIR* dir = opendir(".");
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            files.insert(name);
        }
    }
    closedir(dir);
    // At least 20 pages, so a wrong directory cannot pass with nothing compared.
    EXPECT_GE(files.size(), 20u);
    for (const std::string& file : files) {
        // Each page is checked empty and filled: fill's data makes templates fire that an empty
        // page never reaches.
        for (bool filled : {false, true}) {
            // Reparsed on each pass because fill changes the document.
            XmlDocHolder doc(
                xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS));
            ASSERT_TRUE(doc) << file;
            if (filled) {
                fill(doc.get());
            }
            const std::string page = rendered_page(doc.get(), kKey);
            // A floor on size so two equally empty renders cannot count as equal.
            EXPECT_GT(page.size(), 200u) << file;
            EXPECT_EQ(page, render_whole(doc.get())) << file << (filled ? " filled" : " empty");
        }
    }
    EXPECT_EQ(chdir(old.c_str()), 0);
}

}  // namespace
}  // namespace WYN
