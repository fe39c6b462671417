// The shipped style sheet web/basic.xslt on the shipped templates: the login form and its
// message, the error display, links that carry the session key, the period selectors, data
// that stays text, and the head script's hash that README.md gives for a script-src policy.
#include <dirent.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/cmd.h"
#include "cgi/page.h"
#include "cgi/testing/capture_output.h"
#include "cgi/testing/rendered_page.h"
#include "cgi/xml_holders.h"

namespace WYN {
namespace {

// The session key render passes by default; the link and form tests look for it in URLs and hidden
// fields.
const char kKey[] = "0123456789abcdef0123456789abcdef";

// Overrides register_self and run with no-ops so the test has a concrete Cmd object. Its helpers
// (add_data, add_rows, add_named_row and the like) then build data under a template's db node.
class PlainCmd : public Cmd {
  public:
    int register_self() override { return 0; }
    int run(xmlDocPtr, CgiParams&, DexoClient&, Page&) override { return 0; }
};

class BasicXsltTest : public ::testing::Test {
  protected:
    // Templates, basic.xslt and README.md are all found relative to WYN_WEB_DIR, so each test runs
    // from there. The old directory is kept for TearDown, so later tests start where they expect.
    void SetUp() override {
        char cwd[4096];
        // When getcwd fails, TearDown returns to the root directory.
        old_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
        ASSERT_EQ(chdir(WYN_WEB_DIR), 0) << WYN_WEB_DIR;
        // A library-wide libxml setting: whitespace-only text nodes are dropped from the documents
        // parsed after it.
        xmlKeepBlanksDefault(0);
    }
    void TearDown() override { EXPECT_EQ(chdir(old_.c_str()), 0); }

    // XML_PARSE_NONET keeps the parser from fetching anything over the network. The holder is
    // empty when the file does not parse, which each caller checks.
    XmlDocHolder load(const char* file) {
        return XmlDocHolder(xmlReadFile(file, nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS));
    }
    // Parses an inline template under the name t.xml; its length is cast to int for libxml.
    XmlDocHolder parse(const std::string& text) {
        return XmlDocHolder(xmlReadMemory(text.data(), static_cast<int>(text.size()), "t.xml",
                                          nullptr, XML_PARSE_NOBLANKS));
    }
    // Renders through rendered_page with the given key, kKey unless a test passes another.
    std::string render(xmlDocPtr doc, const char* key = kKey) { return rendered_page(doc, key); }

    PlainCmd cmd_;

  private:
    std::string old_;
};

// Each case loads a fresh template, so nothing added for one case shows in the next. The message
// goes under the login field as login_message data, and the login as the field's value child.
TEST_F(BasicXsltTest, LoginFormPostsItsFieldsAndShowsMessageThirteen) {
    struct Case {
        const char* name;
        const char* message;  // the form message, "" for none
        const char* login;    // the login value, "" for none
        const char* shown;    // the message text, null when none is shown
    } cases[] = {
        {"fresh form", "", "", nullptr},
        {"wrong password", "13", "a&b<c\"'", "Wrong login or password."},
        {"another failure code", "22", "bob", "The login failed (22)."},
    };
    for (const Case& c : cases) {
        XmlDocHolder doc = load("aaa_login.xml");
        ASSERT_TRUE(doc);
        xmlNodePtr field =
            Cmd::find_node(doc.get(), "/WYN/form[@name=\"login\"]/field[@name=\"login\"]");
        ASSERT_NE(field, nullptr);
        // An empty message or login in the table means nothing is added for it.
        if (*c.message) {
            cmd_.add_data({c.message}, "login_message", field);
        }
        if (*c.login) {
            // xmlNewTextChild escapes the text it is given, so the login's &, < and quotes reach
            // the style sheet as plain characters.
            xmlNewTextChild(field, nullptr, BAD_CAST "value", BAD_CAST c.login);
        }
        const std::string html = render(doc.get(), "00000000000000000000000000000000");
        EXPECT_NE(html.find("<form class=\"page-form\" name=\"login\" id=\"form-login\" "
                            "action=\"webgate\" method=\"post\">"),
                  std::string::npos)
            << c.name << html;
        EXPECT_NE(html.find("<input type=\"hidden\" name=\"cmd\" value=\"login\">"),
                  std::string::npos)
            << c.name;
        EXPECT_NE(html.find("<input id=\"field-password\" name=\"password\" type=\"password\">"),
                  std::string::npos)
            << c.name;
        // No session yet: no key travels with the form.
        EXPECT_EQ(html.find("name=\"skey\""), std::string::npos) << c.name;
        if (c.shown != nullptr) {
            EXPECT_NE(html.find(std::string("<p class=\"message\" id=\"login-message\">") +
                                c.shown + "</p>"),
                      std::string::npos)
                << c.name << html;
        } else {
            EXPECT_EQ(html.find("login-message"), std::string::npos) << c.name;
        }
        // Only the hostile login is checked for escaping. Inside the double-quoted attribute, &
        // and < become entities, the double quote becomes &quot;, and the single quote stays as it
        // is.
        if (std::string(c.login) == "a&b<c\"'") {
            EXPECT_NE(html.find("id=\"field-login\" name=\"login\" type=\"text\" "
                                "value=\"a&amp;b&lt;c&quot;'\""),
                      std::string::npos)
                << html;
        }
    }
}

TEST_F(BasicXsltTest, ErrorAttributeBecomesAVisibleMessage) {
    // Each page first renders with no error paragraph, then again from the same document after
    // set_error marks its db node.
    for (const char* file : {"user_user_info.xml", "user_reports.xml", "user_fault.xml"}) {
        XmlDocHolder doc = load(file);
        ASSERT_TRUE(doc) << file;
        EXPECT_EQ(render(doc.get()).find("id=\"error\""), std::string::npos) << file;
        Cmd::set_error(Cmd::db_node(doc.get()));
        EXPECT_NE(render(doc.get()).find("<p class=\"error\" id=\"error\">"), std::string::npos)
            << file;
    }
}

// With the error set, a list may have been cut short: no table says it is empty.
TEST_F(BasicXsltTest, FailedListsSayNothingOfBeingEmpty) {
    std::vector<std::string> files;
    // Every template in the web directory is tried, in whatever order readdir gives.
    DIR* dir = opendir(".");
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        // Keeps only names longer than the suffix that end in .xml, so a file named just .xml is
        // passed over.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            files.push_back(name);
        }
    }
    closedir(dir);
    size_t tables = 0;
    for (const std::string& file : files) {
        XmlDocHolder doc = load(file.c_str());
        ASSERT_TRUE(doc) << file;
        std::vector<std::string> empties;
        XPathContextHolder ctx(xmlXPathNewContext(doc.get()));
        // Each table's empty attribute is the text it shows when it has no rows. No rows are added
        // here, so every one of those texts must show.
        XPathObjectHolder found(xmlXPathEvalExpression(BAD_CAST "/WYN/table/@empty", ctx.get()));
        // A null XPath result, or one without a node set, gives no texts.
        for (int i = 0; found && found->nodesetval && i < found->nodesetval->nodeNr; ++i) {
            XmlCharHolder text(xmlNodeGetContent(found->nodesetval->nodeTab[i]));
            empties.push_back(reinterpret_cast<const char*>(text.get()));
        }
        // Templates with no such table are passed over and do not count toward the total checked
        // below.
        if (empties.empty()) {
            continue;
        }
        tables += empties.size();
        std::string html = render(doc.get());
        for (const std::string& empty : empties) {
            EXPECT_NE(html.find("<p class=\"empty\">" + empty + "</p>"), std::string::npos)
                << file << ": " << empty;
        }
        // After the error mark, the same document must show the error and drop every empty text.
        Cmd::set_error(Cmd::db_node(doc.get()));
        html = render(doc.get());
        EXPECT_NE(html.find("<p class=\"error\" id=\"error\">"), std::string::npos) << file;
        EXPECT_EQ(html.find("class=\"empty\""), std::string::npos) << file;
    }
    // "No accounts.", the payments, blocks, messages, services and every report.
    EXPECT_GE(tables, 12u);
}

// Fixed texts and result codes in their looks: the error look for a page that says the
// report was not made, a neutral one for a card that was sent, which is not yet a payment.
TEST_F(BasicXsltTest, TextsAndResultsShowInTheLookOfWhatTheySay) {
    struct Case {
        const char* file;
        const char* code;  // replenish_result, null for none
        const char* shown;
    } cases[] = {
        {"user_download_fault.xml", nullptr,
         "<p class=\"error\">The traffic report could not be made: the billing system did not "
         "send it in full."},
        {"user_download_refused.xml", nullptr,
         "<p class=\"error\">The traffic report could not be made: its period cannot be "
         "reported"},
        {"user_fault.xml", nullptr,
         "<p>The service is not available at the moment. Please try again later.</p>"},
        {"user_payments_replenish.xml", "1",
         "<p class=\"notice\" id=\"result-replenish_result\">The card was sent to the billing "
         "system. Your balance shows whether it was credited.</p>"},
        {"user_payments_replenish.xml", "0",
         "<p class=\"message\" id=\"result-replenish_result\">The card could not be sent to the "
         "billing system.</p>"},
    };
    // Each case checks one fixed fragment, its look included. On the replenish page, code 1 takes
    // the notice look and code 0 the message look; the two download pages take the error look.
    for (const Case& c : cases) {
        XmlDocHolder doc = load(c.file);
        ASSERT_TRUE(doc) << c.file;
        if (c.code != nullptr) {
            // The result code is data on the db node, added only in the cases that name one.
            cmd_.add_data({c.code}, "replenish_result", Cmd::db_node(doc.get()));
        }
        const std::string html = render(doc.get());
        EXPECT_NE(html.find(c.shown), std::string::npos) << c.file << "\n" << html;
        // None of them is the page-wide error of a failed answer.
        EXPECT_EQ(html.find("id=\"error\""), std::string::npos) << c.file;
    }
}

// The four pages that send a change: beside an outcome that the request may have had (a
// notice), the page's error leaves out its advice to try again, which could spend the card
// again or be refused with the old password; beside every other result, and without one, it
// keeps it.
TEST_F(BasicXsltTest, AnErrorBesideAPossibleOutcomeDoesNotAdviseTryingAgain) {
    const struct {
        const char* file;
        const char* var;
        const char* code;  // null: no result
        bool advised;
    } cases[] = {
        {"user_settings.xml", "password_change_result", nullptr, true},
        {"user_settings.xml", "password_change_result", "0", true},
        {"user_settings.xml", "password_change_result", "2", true},
        {"user_settings.xml", "password_change_result", "3", false},
        {"user_settings.xml", "password_change_result", "4", false},
        {"user_settings.xml", "password_change_result", "9", true},
        {"user_services_change_pass.xml", "password_change_result", "0", true},
        {"user_services_change_pass.xml", "password_change_result", "3", false},
        {"user_services_change_pass.xml", "password_change_result", "4", false},
        {"user_payments_replenish.xml", "replenish_result", "0", true},
        {"user_payments_replenish.xml", "replenish_result", "1", false},
        {"user_payments_replenish.xml", "replenish_result", "2", false},
        {"user_additional.xml", "add_message_result", "0", true},
        {"user_additional.xml", "add_message_result", "1", true},
        {"user_additional.xml", "add_message_result", "2", false},
    };
    // Which codes drop the advice: password results 3 and 4, card results 1 and 2, and message
    // result 2. Every other listed code keeps it, and so does a page with no code.
    for (const auto& c : cases) {
        const std::string name = std::string(c.file) + " " + (c.code ? c.code : "none");
        XmlDocHolder doc = load(c.file);
        ASSERT_TRUE(doc) << name;
        xmlNodePtr db = Cmd::db_node(doc.get());
        // Every case renders with the error mark set; only the result code varies.
        Cmd::set_error(db);
        if (c.code != nullptr) {
            cmd_.add_data({c.code}, c.var, db);
        }
        const std::string html = render(doc.get());
        // The expected text holds the line break and indentation that the style sheet's text
        // produces. Rewrapping that text in basic.xslt changes what this test must look for.
        EXPECT_NE(html.find(std::string("<p class=\"error\" id=\"error\">The billing system could "
                                        "not answer this request in\n                  full; the "
                                        "page may be incomplete.") +
                            (c.advised ? " Please try again later." : "") + "</p>"),
                  std::string::npos)
            << name << "\n"
            << html;
        // A result line with the variable's id must show exactly when a code was added.
        EXPECT_EQ(html.find(std::string("id=\"result-") + c.var + "\"") != std::string::npos,
                  c.code != nullptr)
            << name;
    }
}

TEST_F(BasicXsltTest, LinksAndFormsCarryTheSessionKey) {
    // An inline template with each kind of element that makes a link or a form: menu items with
    // and without a query, a switch, a row table, a graph and the db node.
    XmlDocHolder doc = parse(
        "<WYN program='selfcare'><menu><item href='selfcare?cmd=user_info'>i</item>"
        "<item href='selfcare'>s</item></menu><switch name='int_status_cmd' cmd='user_reports' "
        "label='x'/><table row='service_list'/><graph href='selfcare?cmd=graph'/><db/></WYN>");
    LinkCell plain, linked;
    plain.value = "1";
    // The linked cell's value holds markup and an ampersand, to show that link text comes out
    // escaped.
    linked.value = "AT&T <b>";
    linked.link = "cmd=user_service_info&slink_id=4";
    cmd_.add_link_rows({{plain, linked}}, "service_list", Cmd::db_node(doc.get()));
    const std::string html = render(doc.get());
    const std::string k = kKey;
    // The key is joined to an href with &amp;skey= when the href already has a query, and with
    // ?skey= when it has none. A link cell's own link goes after selfcare? and before the key.
    for (const std::string& part : {
             "<a href=\"selfcare?cmd=user_info&amp;skey=" + k + "\">i</a>",
             "<a href=\"selfcare?skey=" + k + "\">s</a>",
             "<img alt=\"Traffic graph\" id=\"graph\" src=\"selfcare?cmd=graph&amp;skey=" + k +
                 "\">",
             "<input type=\"hidden\" name=\"skey\" value=\"" + k + "\">",
             "<a href=\"selfcare?cmd=user_service_info&amp;slink_id=4&amp;skey=" + k +
                 "\">AT&amp;T &lt;b&gt;</a>",
         }) {
        EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
    }
}

TEST_F(BasicXsltTest, PeriodFormShowsTheSelectorsAndHidesTheTableWithoutPeriod) {
    const char kTemplate[] =
        "<WYN><period cmd='user_payments'/><table row='payments'><column>c</column></table>"
        "<db/></WYN>";
    struct tm start = {};
    // tm_year counts from 1900 and tm_mon from 0: 108 is 2008 and 2 is March. So the selected
    // start month has option value 2, and the end's April has value 3.
    start.tm_year = 108;
    start.tm_mon = 2;
    start.tm_mday = 14;
    start.tm_hour = 9;
    start.tm_min = 5;
    struct tm end = start;
    end.tm_mon = 3;

    XmlDocHolder chosen = parse(kTemplate);
    xmlNodePtr db = Cmd::db_node(chosen.get());
    cmd_.add_dates(&start, &end, db);
    // The period line shows these texts as given, with day and month counted from 1.
    cmd_.add_data({"09:05:00 14/3/2008"}, "cur_period_start", db);
    cmd_.add_data({"09:05:00 14/4/2008"}, "cur_period_end", db);
    cmd_.add_accounts({5, 7}, 7, db);
    cmd_.add_rows({{"row-text"}}, "payments", db);
    std::string html = render(chosen.get());
    for (const char* part : {
             "<input type=\"hidden\" name=\"cmd\" value=\"user_payments\">",
             "<select name=\"s_mday\" id=\"field-s_mday\">",
             "<option value=\"2\" selected>March</option>",
             "<option value=\"3\" selected>April</option>",
             "<option value=\"2008\" selected>2008</option>",
             "<option value=\"5\" selected>5</option>",
             "<option value=\"7\" selected>7</option>",
             "Period: 09:05:00 14/3/2008 to 09:05:00 14/4/2008",
             "<td>row-text</td>",
         }) {
        EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
    }
    // Day, month, year, hour, minute: the start's selectors in reading order.
    EXPECT_LT(html.find("name=\"s_mday\""), html.find("name=\"s_mon\""));
    // Checks year before hour and hour before minute; month before year is not checked.
    EXPECT_LT(html.find("name=\"s_year\""), html.find("name=\"s_hour\""));
    EXPECT_LT(html.find("name=\"s_hour\""), html.find("name=\"s_min\""));

    XmlDocHolder none = parse(kTemplate);
    db = Cmd::db_node(none.get());
    // With no dates and data_invisible set, the period form still shows, but the table of rows
    // does not.
    cmd_.add_dates(nullptr, nullptr, db);
    cmd_.add_data({"_YES_"}, "data_invisible", db);
    html = render(none.get());
    EXPECT_NE(html.find("id=\"form-period\""), std::string::npos);
    EXPECT_EQ(html.find("id=\"table-payments\""), std::string::npos) << html;
}

TEST_F(BasicXsltTest, BorderSpansBecomeRowspansAboveOne) {
    XmlDocHolder doc = load("user_services_info.xml");
    ASSERT_TRUE(doc);
    // Builds a cell whose row_cols is its span downward; the first cell of each row is aligned
    // left.
    auto c = [](const char* value, const char* cols, const char* align = "center") {
        TableCell t;
        t.value = value;
        t.row_cols = cols;
        t.align_param = align;
        return t;
    };
    // Row a opens cells spanning 2, 2 and 3 rows. Row b therefore has only its own cell, and row
    // c, still under Max, has three. Spans of 0 and 1 in row c must leave no rowspan attribute.
    cmd_.add_table_rows({{c("a", "0", "left"), c("10", "2"), c("1", "2"), c("Max", "3")},
                         {c("b", "0", "left")},
                         {c("c", "0", "left"), c("20", "0"), c("3", "1")}},
                        "borders", Cmd::db_node(doc.get()));
    const std::string html = render(doc.get());
    for (const char* part : {
             "<tr><td style=\"text-align: left\">a</td><td rowspan=\"2\" style=\"text-align: "
             "center\">10</td><td rowspan=\"2\" style=\"text-align: center\">1</td><td "
             "rowspan=\"3\" style=\"text-align: center\">Max</td></tr>",
             "<tr><td style=\"text-align: left\">b</td></tr>",
             "<tr><td style=\"text-align: left\">c</td><td style=\"text-align: center\">20</td>"
             "<td style=\"text-align: center\">3</td></tr>",
         }) {
        EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
    }
    // No span may become a colspan, and spans of 0 or 1 must never appear.
    EXPECT_EQ(html.find("colspan"), std::string::npos);
    EXPECT_EQ(html.find("rowspan=\"0\""), std::string::npos);
    EXPECT_EQ(html.find("rowspan=\"1\""), std::string::npos);
}

// The table of a page, from its opening tag to its end.
std::string table_of(const std::string& html, const std::string& row) {
    // Takes the text from the table's opening tag up to its first </table>; empty when the page
    // has no table for that row name.
    const size_t at = html.find("<table class=\"rows\" id=\"table-" + row + "\">");
    return at == std::string::npos ? "" : html.substr(at, html.find("</table>", at) - at);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Searches again one character after each match, so overlapping matches count: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(BasicXsltTest, EveryCellShownHasAHeadAndCellsAlwaysEmptyAreLeftOut) {
    const struct {
        const char* file;
        const char* row;
        size_t cells;  // in each row of the command
        size_t empty;  // the place of the cell the command always leaves empty, 0 for none
    } cases[] = {
        {"user_blocks.xml", "accounts_blocks_info", 7, 6},
        {"user_reports_services.xml", "accounts_service_info", 5, 5},
        {"user_reports_dialup.xml", "dialup_report", 9, 0},
        {"user_payments.xml", "accounts_payments_info", 7, 0},
        {"user_payments.xml", "accounts_tpayment", 5, 0},
        {"user_services_info.xml", "ip_groups", 4, 0},
        {"user_reports_telephony.xml", "user_tel_report", 7, 0},
    };
    // Each command's row is given twice, with a value in every place but the always-empty one. For
    // example, user_blocks has 7 cells with the 6th empty, so its table must hold 6 heads and 12
    // cells, none of them empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.row);
        XmlDocHolder doc = load(c.file);
        ASSERT_TRUE(doc);
        std::vector<std::string> row;
        for (size_t i = 1; i <= c.cells; ++i) {
            row.push_back(i == c.empty ? "" : "cell" + std::to_string(i));
        }
        cmd_.add_rows({row, row}, c.row, Cmd::db_node(doc.get()));
        const std::string table = table_of(render(doc.get()), c.row);
        const size_t shown = c.cells - (c.empty != 0 ? 1 : 0);
        // Heads are counted only as bare <th>; cells are counted by "<td", whatever attributes
        // follow.
        EXPECT_EQ(count_of(table, "<th>"), shown) << table;
        EXPECT_EQ(count_of(table, "<th></th>"), 0u) << table;
        EXPECT_EQ(count_of(table, "<td"), 2 * shown) << table;
        EXPECT_EQ(count_of(table, "<td></td>"), 0u) << table;
    }
    // Distinct heads for the dialup report's two numbers and three counters.
    XmlDocHolder dialup = load("user_reports_dialup.xml");
    // No rows are added to this copy; the heads must show from the template alone.
    const std::string html = render(dialup.get());
    EXPECT_NE(html.find("<tr><th>Number A</th><th>Number B</th><th>Start</th><th>End</th><th>Text"
                        "</th><th>Counter C1</th><th>Counter C2</th><th>Counter C3</th>"),
              std::string::npos)
        << html;
}

TEST_F(BasicXsltTest, PromisedPaymentNotPaidBackShowsNotYet) {
    const struct {
        const char* paid_back;  // the cell as the command writes it
        const char* shown;
    } cases[] = {
        {"00:00:00 1/1/1970", "not yet"},
        {"03:00:00 1/1/1970", "not yet"},    // east of Greenwich
        {"19:00:00 31/12/1969", "not yet"},  // west of it
        {"00:00:00 1/1/1971", "00:00:00 1/1/1971"},
        {"00:00:00 11/1/1970", "00:00:00 11/1/1970"},
        {"08:00:00 20/11/2026", "08:00:00 20/11/2026"},
    };
    // Time 0 written as local time east or west of Greenwich reads as "not yet" in the paid-back
    // column. Any other date, even ten days or a year later, shows as written.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paid_back);
        XmlDocHolder doc = load("user_payments.xml");
        ASSERT_TRUE(doc);
        // Only the column that says so reads time 0 as "not yet".
        cmd_.add_rows({{"00:00:00 1/1/1970", "00:00:00 1/1/1970", c.paid_back, "100.00", "1.00"}},
                      "accounts_tpayment", Cmd::db_node(doc.get()));
        const std::string table = table_of(render(doc.get()), "accounts_tpayment");
        EXPECT_NE(table.find(std::string("<tr><td>00:00:00 1/1/1970</td><td>00:00:00 1/1/1970"
                                         "</td><td>") +
                             c.shown + "</td><td>100.00</td>"),
                  std::string::npos)
            << table;
    }
}

TEST_F(BasicXsltTest, StartPageNamesTheBlockingCode) {
    const struct {
        const char* code;  // null: the row holds no blocking state
        const char* shown;
    } cases[] = {{"0", "Non blocked"}, {"2", "Blocked"}, {"1", "Blocked"}, {nullptr, ""}};
    // Code 0 shows as "Non blocked" and codes 1 and 2 as "Blocked". Without is_blocked, the fact
    // row still shows, with an empty cell.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code != nullptr ? c.code : "(none)");
        XmlDocHolder doc = load("user_reports.xml");
        ASSERT_TRUE(doc);
        std::map<std::string, std::string> info = {{"int_status", "1"}, {"login", "alice"}};
        if (c.code != nullptr) {
            info["is_blocked"] = c.code;
        }
        // The login fact is checked too, so the other facts must show beside the blocking row.
        cmd_.add_named_row(info, "user_info", Cmd::db_node(doc.get()));
        const std::string html = render(doc.get());
        EXPECT_NE(html.find(std::string("<tr id=\"fact-is_blocked\"><th>Blocking</th><td>") +
                            c.shown + "</td></tr>"),
                  std::string::npos)
            << html;
        EXPECT_NE(html.find("<tr id=\"fact-login\"><th>Login</th><td>alice</td></tr>"),
                  std::string::npos);
    }
}

TEST_F(BasicXsltTest, FormsTakeFieldsFromTheDataAndShowResultCodesAsText) {
    // Result 1 on the password page shows in the success look. The slink_id, item_id and login
    // data must come back as hidden fields of the form.
    XmlDocHolder change = load("user_services_change_pass.xml");
    ASSERT_TRUE(change);
    xmlNodePtr db = Cmd::db_node(change.get());
    cmd_.add_data({"1"}, "password_change_result", db);
    cmd_.add_data({"a&b #c\"d"}, "login", db);
    cmd_.add_data({"31"}, "slink_id", db);
    cmd_.add_data({"7"}, "item_id", db);
    std::string html = render(change.get());
    // The login holds a double quote, so its expected attribute is single-quoted, with & escaped
    // and the quote left bare.
    for (const char* part : {
             "<p class=\"success\" id=\"result-password_change_result\">The password was "
             "changed.</p>",
             "<input type=\"hidden\" name=\"slink_id\" value=\"31\">",
             "<input type=\"hidden\" name=\"item_id\" value=\"7\">",
             "<input type=\"hidden\" name=\"login\" value='a&amp;b #c\"d'>",
             "<input type=\"hidden\" name=\"cmd\" value=\"user_service_change_pass\">",
             "method=\"post\"",
         }) {
        EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
    }

    XmlDocHolder card = load("user_payments_replenish.xml");
    ASSERT_TRUE(card);
    db = Cmd::db_node(card.get());
    cmd_.add_data({"12<34"}, "replenish_result_sum", db);
    cmd_.add_data({"0"}, "replenish_result", db);
    // Two accounts with the second one current: only 5002 is marked selected.
    cmd_.add_accounts({5001, 5002}, 5002, db);
    html = render(card.get());
    for (const char* part : {
             "The card could not be sent to the billing system.",
             "12&lt;34",
             "<select name=\"account\" id=\"field-account\"><option value=\"5001\">5001</option>"
             "<option value=\"5002\" selected>5002</option></select>",
             "<input id=\"field-secret\" name=\"secret\" type=\"password\">",
         }) {
        EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
    }
    // The selector stands inside the card form.
    EXPECT_LT(html.find("id=\"form-replenish\""), html.find("id=\"field-account\""));
    // With the line before, no form may close between the card form's start and the selector.
    EXPECT_LT(html.find("id=\"field-account\""), html.find("</form>"));

    XmlDocHolder message = load("user_additional.xml");
    ASSERT_TRUE(message);
    // Rendered with no added data, so the message box must be empty.
    html = render(message.get());
    EXPECT_NE(html.find("<textarea id=\"field-message_body\" name=\"message_body\" rows=\"6\" "
                        "cols=\"60\"></textarea>"),
              std::string::npos)
        << html;
    // No result code: no result line.
    EXPECT_EQ(html.find("result-add_message_result"), std::string::npos);
}

TEST_F(BasicXsltTest, EveryPageLinksTheAccountPages) {
    // Each page of a session must link every account page and logout, each link carrying the
    // session key.
    for (const char* file : {"user_reports.xml", "user_user_info.xml", "user_payments.xml",
                             "user_payments_replenish.xml", "user_payments_invoice.xml",
                             "user_payments_invoice_show.xml", "user_blocks.xml",
                             "user_settings.xml", "user_additional.xml", "user_services_list.xml",
                             "user_services_info.xml", "user_services_change_pass.xml"}) {
        XmlDocHolder doc = load(file);
        ASSERT_TRUE(doc) << file;
        const std::string html = render(doc.get());
        for (const char* cmd :
             {"user_payments", "user_replenish", "user_invoice", "user_blocks",
              "user_services_list", "user_settings", "user_additional", "logout"}) {
            EXPECT_NE(html.find(std::string("href=\"selfcare?cmd=") + cmd + "&amp;skey=" + kKey),
                      std::string::npos)
                << file << " " << cmd;
        }
    }
}

TEST_F(BasicXsltTest, CardLoginFormsPostTheRefererBack) {
    for (const char* file : {"aaa_card_login.xml", "aaa_card_login_pin.xml"}) {
        XmlDocHolder doc = load(file);
        ASSERT_TRUE(doc) << file;
        xmlNodePtr field =
            Cmd::find_node(doc.get(), "/WYN/form[@name=\"login\"]/field[@name=\"login\"]");
        ASSERT_NE(field, nullptr) << file;
        // A referer with & and a double quote must come back escaped, in a single-quoted hidden
        // field.
        cmd_.add_data({"http://h/a?b=1&c=\"2\""}, "http_referer", field);
        const std::string html = render(doc.get(), "00000000000000000000000000000000");
        EXPECT_NE(html.find("<input type=\"hidden\" name=\"http_referer\" "
                            "value='http://h/a?b=1&amp;c=\"2\"'>"),
                  std::string::npos)
            << file << html;
        // The form posts no "redirect", which would replace the referer with webgate's URL.
        EXPECT_EQ(html.find("name=\"redirect\""), std::string::npos) << file;
        EXPECT_EQ(html.find("name=\"skey\""), std::string::npos) << file;
    }
}

TEST_F(BasicXsltTest, CardRowsShowAsFactsAndTheirAbsenceAsPlainText) {
    const struct {
        const char* file;
        const char* row;
        std::map<std::string, std::string> values;
        const char* shown;  // a fact value when the row is there
        const char* menu;   // a menu item that the page keeps without the row, null for none
        const char* link;   // the link that the text without the row offers, null for none
    } cases[] = {
        {"card_refresh.xml",
         "card_list",
         {{"balance", "12.500"}, {"message", "Success"}},
         "<td>12.500</td>",
         nullptr,
         "<p><a id=\"missing-card_list-link\" href=\"webgate?cmd=card_login\">Prepaid card "
         "login</a></p>"},
        {"aaa_registration_proceed.xml",
         "new_info",
         {{"new_login", "000000042"}, {"new_password", "s<e>cret"}},
         "<td>s&lt;e&gt;cret</td>",
         "id=\"menu-login\"",
         nullptr},
    };
    for (const auto& c : cases) {
        XmlDocHolder without = load(c.file);
        ASSERT_TRUE(without) << c.file;
        // The unknown card session comes with the error mark: its text alone stands for both.
        Cmd::set_error(Cmd::db_node(without.get()));
        std::string html = render(without.get());
        EXPECT_NE(html.find(std::string("<p class=\"missing\" id=\"missing-") + c.row + "\">"),
                  std::string::npos)
            << c.file << html;
        EXPECT_EQ(html.find(std::string("id=\"facts-") + c.row), std::string::npos) << c.file;
        // card_refresh has no menu and shows no error paragraph despite the mark. The registration
        // page keeps its menu, with the login item, and shows the error.
        EXPECT_EQ(html.find("<nav>") != std::string::npos, c.menu != nullptr) << c.file << html;
        EXPECT_EQ(html.find("id=\"error\"") != std::string::npos, c.menu != nullptr) << c.file;
        if (c.menu != nullptr) {
            EXPECT_NE(html.find(c.menu), std::string::npos) << c.file;
        }
        if (c.link != nullptr) {
            EXPECT_NE(html.find(c.link), std::string::npos) << c.file << html;
        } else {
            EXPECT_EQ(html.find("-link\""), std::string::npos) << c.file << html;
        }

        // A second copy with the row must show the facts, escaped, and no missing text.
        XmlDocHolder with = load(c.file);
        cmd_.add_named_row(c.values, c.row, Cmd::db_node(with.get()));
        html = render(with.get());
        EXPECT_EQ(html.find("class=\"missing\""), std::string::npos) << c.file << html;
        EXPECT_NE(html.find(c.shown), std::string::npos) << c.file << html;
    }
}

// A heading of facts stands above its row. Without the row it stays where nothing else speaks
// of the absence (the account information whose answer failed), and goes where the template
// has a text for it: no "Your new account" above "No account was made".
TEST_F(BasicXsltTest, FactsHeadingGoesWithTheRowWhereItsAbsenceHasAText) {
    const struct {
        const char* file;
        const char* row;
        const char* heading;
        bool without_row;  // the heading shows without the row
    } cases[] = {
        {"user_user_info.xml", "user_info", "<h2>Your account</h2>", true},
        {"aaa_registration_proceed.xml", "new_info", "<h2>Your new account</h2>", false},
    };
    for (const auto& c : cases) {
        XmlDocHolder without = load(c.file);
        ASSERT_TRUE(without) << c.file;
        // Without the row, the account information keeps its heading and the registration page
        // drops it.
        Cmd::set_error(Cmd::db_node(without.get()));
        EXPECT_EQ(render(without.get()).find(c.heading) != std::string::npos, c.without_row)
            << c.file;
        XmlDocHolder with = load(c.file);
        // With a row, both headings show.
        cmd_.add_named_row({{"login", "000000042"}}, c.row, Cmd::db_node(with.get()));
        EXPECT_NE(render(with.get()).find(c.heading), std::string::npos) << c.file;
    }
}

// A card page whose core failed (data "core_fault") says that the service is not available
// now, in the error look, where a refused card keeps its own text; a row shows as ever.
TEST_F(BasicXsltTest, CardPagesTellACoreThatFailedFromACardThatWasRefused) {
    const std::string fault =
        "The card service is not available at the moment. Please try again later.";
    const struct {
        const char* file;
        const char* row;
        const char* refused;  // the text without the row
        bool alone;           // the text is all the page shows
    } pages[] = {
        {"card_refresh.xml", "card_list", "This card session is not known or has ended.", true},
        {"aaa_registration_proceed.xml", "new_info",
         "No account was made from this card. Check its number and secret and try again.", false},
    };
    for (const auto& p : pages) {
        // Failed and refused, each with and without a row. The fault text shows only when failed
        // with no row, the refused text only when neither, and a row shows with neither text.
        for (const bool failed : {false, true}) {
            for (const bool row : {false, true}) {
                SCOPED_TRACE(std::string(p.file) + (failed ? " failed" : " refused") +
                             (row ? " with row" : ""));
                XmlDocHolder doc = load(p.file);
                ASSERT_TRUE(doc);
                xmlNodePtr db = Cmd::db_node(doc.get());
                if (failed) {
                    cmd_.add_data({"yes"}, "core_fault", db);
                }
                if (row) {
                    cmd_.add_named_row({{"message", "Success"}}, p.row, db);
                }
                const std::string html = render(doc.get());
                const std::string shown_fault =
                    std::string("<p class=\"error\" id=\"fault-") + p.row + "\">" + fault + "</p>";
                const std::string shown_refused =
                    std::string("<p class=\"missing\" id=\"missing-") + p.row + "\">" + p.refused +
                    "</p>";
                EXPECT_EQ(html.find(shown_fault) != std::string::npos, failed && !row) << html;
                EXPECT_EQ(html.find(shown_refused) != std::string::npos, !failed && !row) << html;
                // The menu shows when there is a row, or when the page's text does not stand
                // alone.
                EXPECT_EQ(html.find("<nav>") != std::string::npos, row || !p.alone) << html;
            }
        }
    }
}

TEST_F(BasicXsltTest, CardStatusLinksCarryTheKeyAndGoBackOnlyToHttpReferers) {
    const std::string k = kKey;
    const struct {
        const char* referer;  // null: no referer data
        bool do_redirect;
        const char* back;  // the link's href, null when none is shown
    } cases[] = {
        {"http://portal.example/p?a=1&b=2", true, "http://portal.example/p?a=1&amp;b=2"},
        {"https://portal.example/", true, "https://portal.example/"},
        {"http://portal.example/", false, nullptr},
        {"", true, nullptr},
        {nullptr, true, nullptr},
        {"javascript:alert(1)", true, nullptr},
        {" http://h/", true, nullptr},
        {"data:text/html,<script>x</script>", true, nullptr},
    };
    // The back link and a five-second refresh to it need an http or https referer, with the scheme
    // at its very start, and do_redirect set. javascript:, data:, a leading space, an empty or
    // absent referer, or no do_redirect give neither.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.referer != nullptr ? c.referer : "(none)");
        XmlDocHolder doc = load("card_refresh.xml");
        ASSERT_TRUE(doc);
        xmlNodePtr db = Cmd::db_node(doc.get());
        cmd_.add_named_row({{"message", "Success"}}, "card_list", db);
        if (c.referer != nullptr) {
            cmd_.add_data({c.referer}, "referer", db);
        }
        if (c.do_redirect) {
            cmd_.add_data({"yes"}, "do_redirect", db);
        }
        const std::string html = render(doc.get());
        EXPECT_NE(html.find("<a href=\"cardwatch?cmd=refresh&amp;skey=" + k + "\""),
                  std::string::npos)
            << html;
        EXPECT_NE(html.find("<a href=\"cardwatch?cmd=close&amp;skey=" + k + "\""),
                  std::string::npos);
        // No referer reaches a script: the page's one script is its own, in the head.
        const size_t script = html.find("<script");
        // The first and last "<script" are the same match, so the page holds exactly one script
        // tag, and it must stand in the head.
        EXPECT_EQ(script, html.rfind("<script")) << html;
        EXPECT_LT(script, html.find("</head>")) << html;
        if (c.back != nullptr) {
            EXPECT_NE(html.find(std::string("<a id=\"back-link\" href=\"") + c.back + "\">"),
                      std::string::npos)
                << html;
            // The refresh must target the same escaped URL as the back link.
            EXPECT_NE(html.find(std::string("<meta http-equiv=\"refresh\" content=\"5;url=") +
                                c.back + "\">"),
                      std::string::npos)
                << html;
        } else {
            EXPECT_EQ(html.find("back-link"), std::string::npos) << html;
            EXPECT_EQ(html.find("http-equiv=\"refresh\""), std::string::npos) << html;
        }
    }
}

// The digest of a script as a Content-Security-Policy names it: 'sha256-' and the base64 of
// the SHA-256 of the script's text.
std::string csp_hash(const std::string& script) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest writes the 32-byte SHA-256 digest and sets size to its length.
    EXPECT_EQ(EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha256(), nullptr), 1);
    // Room for the base64 of the largest digest plus a NUL. For 32 bytes, EVP_EncodeBlock writes 4
    // × 11 = 44 characters, padding included, and returns that count.
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64), length) + "'";
}

// A deployer's Content-Security-Policy lets the head script run by the hash that README.md
// gives for script-src; every page carries the same script, so one hash serves them all.
TEST_F(BasicXsltTest, ReadmeGivesTheHashOfTheHeadScript) {
    // README.md is read from the directory above the web directory.
    std::ifstream in(std::string(WYN_WEB_DIR) + "/../README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    std::vector<std::string> named;
    // Takes every quoted 'sha256-…' token, quotes included, up to the next single quote. Each one
    // must match, so README.md may name no other sha256 value.
    for (size_t at = readme.find("'sha256-"); at != std::string::npos;
         at = readme.find("'sha256-", at + 1)) {
        named.push_back(readme.substr(at, readme.find('\'', at + 1) + 1 - at));
    }
    ASSERT_FALSE(named.empty()) << "README.md names no script hash";
    for (const char* file : {"aaa_login.xml", "user_reports.xml", "card_refresh.xml"}) {
        XmlDocHolder doc = load(file);
        ASSERT_TRUE(doc) << file;
        const std::string html = render(doc.get());
        // The script is the text between the first bare <script> tag and the next </script>. All
        // three pages must give the same hash.
        const size_t open = html.find("<script>");
        ASSERT_NE(open, std::string::npos) << file;
        const size_t from = open + strlen("<script>");
        const std::string script = html.substr(from, html.find("</script>", from) - from);
        for (const std::string& hash : named) {
            EXPECT_EQ(hash, csp_hash(script)) << file;
        }
    }
}

// Any appearance of either word fails, even in a comment of the style sheet; either one can put
// data into the output unescaped.
TEST_F(BasicXsltTest, StyleSheetNeverWritesDataUnescaped) {
    std::ifstream in("basic.xslt");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("disable-output-escaping"), std::string::npos);
    EXPECT_EQ(text.str().find("copy-of"), std::string::npos);
}

// The report pages: the download link and the period's graph from start__, end__ and is_graph,
// and the column heads of a cross table from its "custom_tabs" row.
TEST_F(BasicXsltTest, ReportPagesTakeTheirPeriodFromThePageParameters) {
    // The detail page offers a download only for a chosen period that did not fail. The group-day
    // page shows the graph only with a period and is_graph 1; otherwise it shows a display_graph
    // checkbox, checked when is_graph is 1.
    struct Case {
        const char* file;
        const char* start;
        const char* graph;
        const char* present;  // text the page holds, "" for none
        const char* absent;   // text it does not hold
        bool failed = false;  // error="ERROR" on /WYN/db
    } cases[] = {
        {"user_reports_traffic_detail.xml", "-1", "0", "", "cmd=download"},
        {"user_reports_traffic_detail.xml", "100", "0",
         "href=\"selfcare?cmd=download&amp;start=100&amp;end=200&amp;skey="
         "0123456789abcdef0123456789abcdef\"",
         "period-graph"},
        // A records page that failed offers no file of what it could not show.
        {"user_reports_traffic_detail.xml", "100", "0", "id=\"error\"", "cmd=download", true},
        {"user_reports_traffic_group_day.xml", "100", "1",
         "src=\"selfcare?cmd=graph&amp;start=100&amp;end=200&amp;skey=", "cmd=download"},
        {"user_reports_traffic_group_day.xml", "100", "0",
         "id=\"field-display_graph\" value=\"1\">", "period-graph"},
        {"user_reports_traffic_group_day.xml", "-1", "1", "value=\"1\" checked", "period-graph"},
    };
    for (const Case& c : cases) {
        XmlDocHolder doc = load(c.file);
        ASSERT_TRUE(doc) << c.file;
        xmlNodePtr db = Cmd::db_node(doc.get());
        // Both data rows go into every case; only the group-day page is checked for the cross
        // table they make.
        cmd_.add_rows({{"<b>world</b>", "unknown"}}, "custom_tabs", db);
        cmd_.add_rows({{"00:00:00 1/11/2023", "1.00", "2.00", "3.00"}},
                      "accounts_traffic_group_info", db);
        if (c.failed) {
            Cmd::set_error(db);
        }
        // Page is used directly instead of render(), because the period comes from its parameters.
        // CaptureOutput collects what render writes to standard output.
        Page page;
        page.set_skey(kKey);
        page.params()["start__"] = c.start;
        // A start of -1 means no period and is paired with an end of -1; any other start is paired
        // with end 200.
        page.params()["end__"] = std::string(c.start) == "-1" ? "-1" : "200";
        page.params()["is_graph"] = c.graph;
        CaptureOutput capture;
        page.render(doc.get());
        const std::string out = capture.out();
        const std::string name = std::string(c.file) + " " + c.start + " " + c.graph;
        EXPECT_NE(out.find(c.present), std::string::npos) << name << "\n" << out;
        EXPECT_EQ(out.find(c.absent), std::string::npos) << name;
        // The custom_tabs row names the cross table's columns: each name is escaped and gets ",
        // MB", and Amount follows them.
        if (std::string(c.file) == "user_reports_traffic_group_day.xml") {
            EXPECT_NE(out.find("<tr><th>Day</th><th>&lt;b&gt;world&lt;/b&gt;, MB</th><th>unknown, "
                               "MB</th><th>Amount</th></tr><tr><td>00:00:00 1/11/2023</td>"),
                      std::string::npos)
                << out;
        }
    }
}

}  // namespace
}  // namespace WYN
