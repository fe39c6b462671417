// The page shapes that the commands share, and the period and time helpers.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <functional>
#include <map>
#include <string>

#include "cgi/cgi_params.h"
#include "cgi/cmd.h"
#include "cgi/xml_holders.h"

namespace WYN {
namespace {

// A concrete Cmd whose register_self and run do nothing and return 0, so the tests reach the
// shared page helpers of Cmd without any command's behaviour.
class PlainCmd : public Cmd {
  public:
    int register_self() override { return 0; }
    int run(xmlDocPtr, CgiParams&, DexoClient&, Page&) override { return 0; }
};

// A document <p/> that a shape is appended to, serialised back after the call.
class Shape {
  public:
    // Each Shape owns its own document with a root element named p, so one case's output can never
    // show up in another's.
    Shape() : doc_(xmlNewDoc(BAD_CAST "1.0")) {
        root_ = xmlNewDocNode(doc_.get(), nullptr, BAD_CAST "p", nullptr);
        xmlDocSetRootElement(doc_.get(), root_);
    }
    xmlNodePtr node() { return root_; }
    // Serialises only the root node with level 0 and formatting off, so the expected strings carry
    // no XML declaration, indentation or line breaks.
    std::string xml() {
        xmlBufferPtr buf = xmlBufferCreate();
        xmlNodeDump(buf, doc_.get(), root_, 0, 0);
        std::string text(reinterpret_cast<const char*>(xmlBufferContent(buf)));
        xmlBufferFree(buf);
        return text;
    }
    // Evaluates xpath over the whole document and returns 0 when evaluation fails or gives no node
    // set, so a mistyped expression reads as "no nodes".
    int count(const char* xpath) {
        XPathContextHolder ctx(xmlXPathNewContext(doc_.get()));
        XPathObjectHolder obj(xmlXPathEvalExpression(BAD_CAST xpath, ctx.get()));
        return obj && obj->nodesetval ? obj->nodesetval->nodeNr : 0;
    }
    // Casts any XPath result to a string: a node set gives its first node's string value and an
    // empty set gives "", so name() calls and attribute paths can be compared directly.
    std::string text(const char* xpath) {
        XPathContextHolder ctx(xmlXPathNewContext(doc_.get()));
        XPathObjectHolder obj(xmlXPathEvalExpression(BAD_CAST xpath, ctx.get()));
        XmlCharHolder s(xmlXPathCastToString(obj.get()));
        return reinterpret_cast<const char*>(s.get());
    }

  private:
    XmlDocHolder doc_;
    xmlNodePtr root_;
};

// One table entry: name is printed when a case fails, build appends to the root, and xml is the
// whole expected serialisation of the root.
struct ShapeCase {
    const char* name;
    std::function<void(Cmd&, xmlNodePtr)> build;
    const char* xml;
};

// The expected strings are compared as text, so element order, attribute order and the choice
// between an empty pair and a self-closed element all count.
TEST(PageFunctionsTest, RowShapes) {
    const ShapeCase cases[] = {
        {"add_rows without rows adds nothing", [](Cmd& c, xmlNodePtr p) { c.add_rows({}, "r", p); },
         "<p/>"},
        {"add_rows with a row of no cells", [](Cmd& c, xmlNodePtr p) { c.add_rows({{}}, "r", p); },
         "<p><row><row_name>r</row_name><row_params/></row></p>"},
        {"add_rows keeps rows and cells in order and escapes text",
         [](Cmd& c, xmlNodePtr p) {
             // The ampersand and angle brackets in cell text come out as entities, and a row
             // holding one empty string still writes a param_value as an open and close pair,
             // unlike the self-closed row_params of a row with no cells.
             c.add_rows({{"AT&T", "<script>"}, {""}}, "acc", p);
         },
         "<p><row><row_name>acc</row_name><row_params><param_value>AT&amp;T</param_value>"
         "<param_value>&lt;script&gt;</param_value></row_params></row>"
         "<row><row_name>acc</row_name><row_params><param_value></param_value></row_params>"
         "</row></p>"},
        {"add_link_rows sets link only where given",
         [](Cmd& c, xmlNodePtr p) {
             // A LinkCell whose link is left empty gets no link attribute, and the ampersand
             // inside a given link is escaped in the attribute value.
             LinkCell plain, linked;
             plain.value = "1";
             linked.value = "Net";
             linked.link = "cmd=user_service_info&slink_id=4";
             c.add_link_rows({{plain, linked}}, "service_list", p);
         },
         "<p><row><row_name>service_list</row_name><row_params><param_value>1</param_value>"
         "<param_value link=\"cmd=user_service_info&amp;slink_id=4\">Net</param_value>"
         "</row_params></row></p>"},
        {"add_table_rows: a fresh cell aligns left and has no row_cols",
         [](Cmd& c, xmlNodePtr p) { c.add_table_rows({{TableCell()}}, "t", p); },
         "<p><row><row_name>t</row_name><row_params>"
         "<param_value align_param=\"left\"></param_value></row_params></row></p>"},
        {"add_table_rows: row_cols before align_param, an empty align left out",
         [](Cmd& c, xmlNodePtr p) {
             // A default TableCell writes align_param="left", while an explicit empty align_param
             // drops the attribute; row_cols is written before align_param.
             TableCell a, b;
             a.value = "x";
             a.row_cols = "3";
             a.align_param = "right";
             b.value = "y";
             b.align_param = "";
             c.add_table_rows({{a, b}}, "t", p);
         },
         "<p><row><row_name>t</row_name><row_params>"
         "<param_value row_cols=\"3\" align_param=\"right\">x</param_value>"
         "<param_value>y</param_value></row_params></row></p>"},
        {"add_named_row in name order, one row_params per entry",
         [](Cmd& c, xmlNodePtr p) {
             // The pairs are given with b before a, yet the rows come out a then b: the output
             // follows name order, not the order given.
             c.add_named_row({{"b", "2"}, {"a", "1"}}, "user_info", p);
         },
         "<p><row><row_name>user_info</row_name>"
         "<row_params><param_name>a</param_name><param_value>1</param_value></row_params>"
         "<row_params><param_name>b</param_name><param_value>2</param_value></row_params>"
         "</row></p>"},
        {"add_accounts marks the current one",
         [](Cmd& c, xmlNodePtr p) {
             // Only the id equal to the current one (7) gets selected="1"; the others carry no
             // attribute.
             c.add_accounts({5, 7}, 7, p);
         },
         "<p><accounts><accounts_list>5</accounts_list>"
         "<accounts_list selected=\"1\">7</accounts_list></accounts></p>"},
        {"add_accounts without ids still adds the element",
         [](Cmd& c, xmlNodePtr p) { c.add_accounts({}, 0, p); }, "<p><accounts/></p>"},
        {"add_data: var then the values",
         [](Cmd& c, xmlNodePtr p) {
             // The name goes into a single var element first, then one value element per string,
             // in the order given and escaped.
             c.add_data({"13", "a&b"}, "login_message", p);
         },
         "<p><data><var>login_message</var><value>13</value><value>a&amp;b</value></data></p>"},
    };
    // A fresh PlainCmd and Shape per case, so neither state nor output carries over between cases.
    for (const ShapeCase& c : cases) {
        PlainCmd cmd;
        Shape shape;
        c.build(cmd, shape.node());
        EXPECT_EQ(shape.xml(), c.xml) << c.name;
    }
}

// Months are 0-based here (2 is March) and the year is offset by 1900; tm_isdst -1 lets mktime
// choose daylight saving, and mktime normalises the fields before the copy is returned.
struct tm local(int year, int mon, int mday, int hour, int min, int sec) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_isdst = -1;
    mktime(&t);
    return t;
}

// The period runs from 14 March 2008 09:05 to 2 April 2008 23:59, given as local times.
TEST(PageFunctionsTest, AddDatesListsAndSelectsThePeriod) {
    PlainCmd cmd;
    Shape shape;
    struct tm start = local(2008, 2, 14, 9, 5, 0);
    struct tm end = local(2008, 3, 2, 23, 59, 0);
    cmd.add_dates(&start, &end, shape.node());
    // Every list is complete whatever the period: 60 minutes, 24 hours, 31 days, 12 months and 11
    // years.
    EXPECT_EQ(shape.count("/p/dates/s_min"), 60);
    EXPECT_EQ(shape.count("/p/dates/e_hour"), 24);
    EXPECT_EQ(shape.count("/p/dates/s_mday"), 31);
    EXPECT_EQ(shape.count("/p/dates/e_mon"), 12);
    EXPECT_EQ(shape.count("/p/dates/s_year"), 11);
    EXPECT_EQ(shape.count("/p/dates/e_year"), 11);
    // With a start in 2008 both year lists run from 2003 to 2013, five years on either side, and
    // the same start decides both lists.
    EXPECT_EQ(shape.text("/p/dates/s_year[1]"), "2003");
    EXPECT_EQ(shape.text("/p/dates/e_year[last()]"), "2013");
    EXPECT_EQ(shape.text("/p/dates/s_year[@selected='1']"), "2008");
    EXPECT_EQ(shape.text("/p/dates/e_year[@selected='1']"), "2008");
    // A month is shown as a label such as M_MARCH, while its value attribute keeps the 0-based
    // number (2 for March).
    EXPECT_EQ(shape.text("/p/dates/s_mon[@selected='1']"), "M_MARCH");
    EXPECT_EQ(shape.text("/p/dates/s_mon[@selected='1']/@value"), "2");
    EXPECT_EQ(shape.text("/p/dates/e_mon[@selected='1']"), "M_APRIL");
    EXPECT_EQ(shape.text("/p/dates/s_min[@selected='1']"), "5");
    EXPECT_EQ(shape.text("/p/dates/e_min[@selected='1']"), "59");
    EXPECT_EQ(shape.text("/p/dates/s_mday[@selected='1']"), "14");
    // Ten fields (minute, hour, day, month and year for both start and end) and exactly one
    // selected element in each.
    EXPECT_EQ(shape.count("/p/dates/*[@selected]"), 10);
    // Elements alternate: s_min 0, e_min 0, s_min 1 ...; "value" is the first attribute.
    EXPECT_EQ(shape.text("name(/p/dates/*[2])"), "e_min");
    // The value attribute is set before selected, so it is the first attribute of a month element.
    EXPECT_EQ(shape.text("name(/p/dates/s_mon[1]/@*[1])"), "value");

    // The end in 2014 is outside the 2003 to 2013 list, so no e_year can be selected and none is.
    Shape far;
    struct tm later = local(2014, 0, 1, 0, 0, 0);
    cmd.add_dates(&start, &later, far.node());
    EXPECT_EQ(far.count("/p/dates/e_year[@selected]"), 0);
}

// Without a start or an end, the start is midnight on the first day of the current month in the
// current year.
TEST(PageFunctionsTest, AddDatesWithoutStartShowsTheCurrentMonth) {
    PlainCmd cmd;
    Shape shape;
    // The local time is read before add_dates so the expected year is the one the call sees,
    // except across a New Year midnight.
    const time_t now = time(nullptr);
    struct tm t = {};
    localtime_r(&now, &t);
    cmd.add_dates(nullptr, nullptr, shape.node());
    EXPECT_EQ(shape.text("/p/dates/s_mday[@selected]"), "1");
    EXPECT_EQ(shape.text("/p/dates/s_hour[@selected]"), "0");
    EXPECT_EQ(shape.text("/p/dates/s_year[@selected]"), std::to_string(t.tm_year + 1900));
}

// The format is "HH:MM:SS d/m/yyyy": the time parts are zero-padded to two digits, day and month
// are not, and the month is 1-based (tm_mon 2 prints 3).
TEST(PageFunctionsTest, FormatTimeAndServiceTypeNames) {
    PlainCmd cmd;
    struct tm t = local(2008, 2, 1, 9, 5, 7);
    const time_t when = mktime(&t);
    std::string out;
    cmd.format_time(&when, out);
    EXPECT_EQ(out, "09:05:07 1/3/2008");

    // Only 1 to 6 have names; 0, 7 and a negative type all give "Unknown service type".
    const std::pair<int, const char*> names[] = {
        {1, "One time service"},
        {2, "Periodic service"},
        {3, "IP-traffic"},
        {4, "Hotspot"},
        {5, "Dialup"},
        {6, "Telephony"},
        {0, "Unknown service type"},
        {7, "Unknown service type"},
        {-1, "Unknown service type"},
    };
    for (const auto& n : names) {
        EXPECT_EQ(cmd.service_type_name(n.first), n.second) << n.first;
    }
}

// -1 in a case means that get_period reported no time for that end of the period.
TEST(PageFunctionsTest, GetPeriodFromParameters) {
    PlainCmd cmd;
    struct tm s = local(2008, 0, 1, 0, 0, 0);
    struct tm e = local(2008, 0, 31, 23, 59, 0);
    const time_t jan_start = mktime(&s);
    const time_t jan_end = mktime(&e);
    // next_year holds 1 January 2009, which is what start month 12 of 2008 normalises to.
    struct tm feb = local(2009, 0, 1, 0, 0, 0);
    const time_t next_year = mktime(&feb);
    struct Case {
        const char* query;
        time_t start;
        time_t end;
    } cases[] = {
        {"", -1, -1},
        {"s_min=0&s_mday=1&s_mon=0&s_year=2008", -1, -1},  // no s_hour: no period
        {"s_hour=0&s_min=0&s_mday=1&s_mon=0&s_year=2008&e_hour=23&e_min=59&e_mday=31&e_mon=0"
         "&e_year=2008",
         jan_start, jan_end},
        {"s_hour=0&s_min=0&s_mday=1&s_mon=12&s_year=2008&e_hour=23&e_min=59&e_mday=31&e_mon=0"
         "&e_year=2008",
         next_year, jan_end},  // month 12 is January of the next year
        {"s_hour=0&s_min=0&s_mday=1&s_mon=0&s_year=2008", jan_start, -1},  // no end year
    };
    // start and end are preset to 0 before each call, so a -1 in them can only have been written
    // by get_period.
    for (const Case& c : cases) {
        CgiParams params(c.query);
        time_t start = 0, end = 0;
        cmd.get_period(params, start, end);
        EXPECT_EQ(start, c.start) << c.query;
        EXPECT_EQ(end, c.end) << c.query;
    }

    // A start year that cannot be represented: the current month up to now.
    CgiParams params("s_hour=1&s_min=0&s_mday=1&s_mon=0");
    // before and after bracket the call, so an end set to the current time must fall between them.
    const time_t before = time(nullptr);
    time_t start = 0, end = 0;
    cmd.get_period(params, start, end);
    const time_t after = time(nullptr);
    struct tm month = {};
    localtime_r(&before, &month);
    // Midnight on the first of the month of before, which is where the start is expected to fall
    // when no year is given.
    month.tm_sec = month.tm_min = month.tm_hour = 0;
    month.tm_mday = 1;
    month.tm_isdst = -1;
    EXPECT_EQ(start, mktime(&month));
    EXPECT_GE(end, before);
    EXPECT_LE(end, after);
}

// Without a period, add_period_frame returns false, sets start to -1 and appends two children:
// dates first, then a data element data_invisible holding _YES_.
TEST(PageFunctionsTest, PeriodFrameWithAndWithoutPeriod) {
    PlainCmd cmd;
    Shape none;
    // s_min and e_hour alone are not a period; the period needs all of the start fields, s_hour
    // among them.
    CgiParams no_period("s_min=5&e_hour=3");
    time_t start = 0, end = 0;
    EXPECT_FALSE(cmd.add_period_frame(no_period, start, end, none.node()));
    EXPECT_EQ(start, -1);
    EXPECT_EQ(none.count("/p/*"), 2);
    EXPECT_EQ(none.text("name(/p/*[1])"), "dates");
    EXPECT_EQ(none.text("/p/data[var='data_invisible']/value"), "_YES_");
    EXPECT_EQ(none.text("/p/dates/s_mday[@selected]"), "1");

    Shape chosen;
    CgiParams period(
        "s_hour=9&s_min=5&s_mday=14&s_mon=2&s_year=2008&e_hour=23&e_min=59&e_mday=2&e_mon=3"
        "&e_year=2008");
    // With a full period it returns true, sets both times and appends dates followed by
    // cur_period_start and cur_period_end, formatted as format_time formats them, with no
    // data_invisible.
    EXPECT_TRUE(cmd.add_period_frame(period, start, end, chosen.node()));
    struct tm s = local(2008, 2, 14, 9, 5, 0);
    struct tm e = local(2008, 3, 2, 23, 59, 0);
    EXPECT_EQ(start, mktime(&s));
    EXPECT_EQ(end, mktime(&e));
    EXPECT_EQ(chosen.count("/p/*"), 3);
    EXPECT_EQ(chosen.text("name(/p/*[1])"), "dates");
    EXPECT_EQ(chosen.text("/p/dates/e_mon[@selected]"), "M_APRIL");
    EXPECT_EQ(chosen.text("/p/data[1]/var"), "cur_period_start");
    EXPECT_EQ(chosen.text("/p/data[1]/value"), "09:05:00 14/3/2008");
    EXPECT_EQ(chosen.text("/p/data[2]/var"), "cur_period_end");
    EXPECT_EQ(chosen.text("/p/data[2]/value"), "23:59:00 2/4/2008");
    EXPECT_EQ(chosen.count("/p/data[var='data_invisible']"), 0);
}

// January 2008 as period fields, with the fields of changes ("s_year=1969&s_mday=2") put
// in place of their values.
std::string january_with(const std::string& changes) {
    // The defaults are the whole of January 2008; get overwrites a value only when changes holds
    // that field, so the other defaults stay.
    std::map<std::string, std::string> fields = {
        {"s_hour", "0"},  {"s_min", "0"},  {"s_mday", "1"},  {"s_mon", "0"}, {"s_year", "2008"},
        {"e_hour", "23"}, {"e_min", "59"}, {"e_mday", "31"}, {"e_mon", "0"}, {"e_year", "2008"}};
    CgiParams given(changes);
    for (auto& f : fields) {
        given.get(f.first.c_str(), f.second);
    }
    std::string query;
    for (const auto& f : fields) {
        // std::map keeps keys sorted, so the query lists the e_ fields before the s_ fields,
        // joined with "&" and no leading separator.
        query += (query.empty() ? "" : "&") + f.first + "=" + f.second;
    }
    return query;
}

// Each case gives the changes to January 2008 and whether the period must be accepted.
TEST(PageFunctionsTest, PeriodOutsideTheCoresTimesIsAnErrorFrame) {
    // Days one away from the edges, so that any time zone keeps them on their side.
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"s_year=1970&s_mday=2", true},
        {"e_year=2038&e_mday=18", true},
        {"s_year=2147483648", false},
        {"s_year=-2147483648", false},
        {"s_year=2147483647", false},
        {"e_year=2147483648", false},
        {"e_year=-2147483648", false},
        {"s_year=1969", false},
        {"e_year=1969", false},
        {"s_year=2040", false},
        {"e_year=2040", false},
        {"e_year=2038&e_mday=20", false},
        {"s_min=4294967296", false},
        {"e_mon=-2147483649", false},
        {"e_year=", false},  // year 0
        {"s_mday=x", true},  // no digits: day 0, the last of the month before
    };
    // Each query is checked twice, once through period_fits and once through add_period_frame, and
    // the two must agree.
    for (const auto& c : cases) {
        const std::string query = january_with(c.first);
        SCOPED_TRACE(query);
        CgiParams params(query);
        EXPECT_EQ(Cmd::period_fits(params), c.second);
        PlainCmd cmd;
        Shape frame;
        time_t start = 0, end = 0;
        EXPECT_EQ(cmd.add_period_frame(params, start, end, frame.node()), c.second);
        // An accepted period leaves the root with no error attribute (text ""), while a refused
        // one sets error="ERROR" on it.
        EXPECT_EQ(frame.text("/p/@error"), c.second ? "" : "ERROR");
        // A refused period is treated like a missing one: both times are -1, dates and
        // data_invisible are still added, and no cur_period_start is written.
        if (!c.second) {
            EXPECT_EQ(start, -1);
            EXPECT_EQ(end, -1);
            EXPECT_EQ(frame.count("/p/dates"), 1);
            EXPECT_EQ(frame.text("/p/data[var='data_invisible']/value"), "_YES_");
            EXPECT_EQ(frame.count("/p/data[var='cur_period_start']"), 0);
        }
    }
    // No period chosen is no error, whatever the other fields hold.
    CgiParams none("s_year=2147483648&e_year=-2147483648");
    EXPECT_TRUE(Cmd::period_fits(none));
}

TEST(PageFunctionsTest, NewPasswordRefusesSevenCharacters) {
    for (const char* bad : {"a\"b", "50%", "it's", "a/b", "a:b", "a;b", "a\\b"}) {
        EXPECT_TRUE(Cmd::bad_new_password(bad)) << bad;
    }
    for (const char* good : {"", "a b", "a-b", "a@b", "<x>&y=z#", "\xd0\xbf"}) {
        EXPECT_FALSE(Cmd::bad_new_password(good)) << good;
    }
}

}  // namespace
}  // namespace WYN
