// The page shapes and period helpers that the commands share. Element texts are written with
// xmlNewTextChild, which escapes them: "AT&T" or "<script>" from the core stays text.
#include <libxml/tree.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cgi/cgi_params.h"
#include "cgi/cmd.h"
#include "cgi/text_format.h"

namespace WYN {

namespace {

// Indexed by tm_mon, 0 for the first month. add_dates copies these into months_ and writes each as
// the text of an s_mon and an e_mon option.
const char* const kMonths[12] = {"M_JANUARY",   "M_FEBRUARY", "M_MARCH",    "M_APRIL",
                                 "M_MAY",       "M_JUNE",     "M_JULY",     "M_AUGUST",
                                 "M_SEPTEMBER", "M_OCTOBER",  "M_NOVEMBER", "M_DECEMBER"};

// Returns the new node so callers can set attributes on it; libxml2 escapes the text, so "a<b"
// serialises as "a&lt;b".
xmlNodePtr text_child(xmlNodePtr parent, const char* name, const std::string& text) {
    return xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST text.c_str());
}

// Null content makes an empty element that is meant to take children.
xmlNodePtr element(xmlNodePtr parent, const char* name) {
    return xmlNewChild(parent, nullptr, BAD_CAST name, nullptr);
}

// mktime of the five period fields, each read as atoi reads it; false when a field or the
// year's count from 1900 lies outside int, which mktime's fields cannot hold.
bool period_mktime(CgiParams& params, const char* prefix, time_t& t) {
    const std::string p = prefix;
    int field[5] = {};
    const char* const names[5] = {"min", "hour", "mday", "mon", "year"};
    // Only an ERANGE result rejects the period; any other result goes on with whatever was stored
    // in field.
    for (int i = 0; i < 5; ++i) {
        const int rc = checked_text_to_int(Cmd::param(params, (p + names[i]).c_str()), field[i]);
        if (rc == ERANGE) {
            return false;
        }
    }
    // tm_year holds the year minus 1900, so a smaller year would overflow the subtraction. INT_MIN
    // + 1899 is refused, while INT_MIN + 1900 gives tm_year INT_MIN.
    if (field[4] < INT_MIN + 1900) {
        return false;
    }
    struct tm tm = {};
    tm.tm_sec = 0;
    tm.tm_min = field[0];
    tm.tm_hour = field[1];
    tm.tm_mday = field[2];
    tm.tm_mon = field[3];
    tm.tm_year = field[4] - 1900;
    // -1 lets mktime decide daylight saving by itself. mktime also normalises out-of-range fields,
    // so mon 12 becomes January of the next year and mday 0 the last day of the month before.
    tm.tm_isdst = -1;
    t = mktime(&tm);
    return true;
}

// The period end or start as get_period takes it. Times travel to the core as 32-bit values,
// so a time outside that range counts as not representable (-1), as a 32-bit mktime reports it.
time_t period_time(CgiParams& params, const char* prefix) {
    time_t t = -1;
    // time_t may be wider than 32 bits: a t of INT32_MAX is returned as it is, while INT32_MAX + 1
    // gives -1.
    if (!period_mktime(params, prefix, t) || t < INT32_MIN || t > INT32_MAX) {
        return -1;
    }
    return t;
}

// Whether the period end or start is a time the core's times hold: from 1970 to
// 2038-01-19 03:14:07 UTC.
bool period_time_fits(CgiParams& params, const char* prefix) {
    time_t t = -1;
    // Stricter than period_time: negative times, which period_time lets through down to INT32_MIN,
    // fail here.
    return period_mktime(params, prefix, t) && t >= 0 && t <= INT32_MAX;
}

// One selector list: per value an s_ element and an e_ element, "selected" on the match.
void add_selector(xmlNodePtr dates, const char* s_name, const char* e_name, int from, int to,
                  int s_value, int e_value) {
    // Elements alternate s_ then e_ for each value, so a range of 0 to 2 gives s, e, s, e, s, e. A
    // value outside from..to selects nothing.
    for (int v = from; v <= to; ++v) {
        xmlNodePtr s = text_child(dates, s_name, format_int(v));
        if (v == s_value) {
            xmlSetProp(s, BAD_CAST "selected", BAD_CAST "1");
        }
        xmlNodePtr e = text_child(dates, e_name, format_int(v));
        if (v == e_value) {
            xmlSetProp(e, BAD_CAST "selected", BAD_CAST "1");
        }
    }
}

}  // namespace

void Cmd::format_time(const time_t* t, std::string& out) {
    struct tm tm = {};
    localtime_r(t, &tm);
    char buf[64];
    // Only the clock part is zero-padded; the month is printed as tm_mon + 1 and the year as
    // tm_year + 1900. For example, tm_hour 9, tm_min 5 and tm_mon 0 print "09:05:" and month 1.
    snprintf(buf, sizeof buf, "%02d:%02d:%02d %d/%d/%d", tm.tm_hour, tm.tm_min, tm.tm_sec,
             tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    out = buf;
}

void Cmd::get_period(CgiParams& params, time_t& start, time_t& end) {
    // An empty s_hour means the form chose no period.
    if (Cmd::param(params, "s_hour").empty()) {
        start = -1;
        end = -1;
        return;
    }
    start = period_time(params, "s_");
    end = period_time(params, "e_");
    // Only start decides the fallback. When start is valid but the e_ fields are not, end stays
    // -1. The fallback runs from midnight on the first of the current month to now.
    if (start == -1) {
        const time_t now = time(nullptr);
        struct tm tm = {};
        localtime_r(&now, &tm);
        tm.tm_sec = 0;
        tm.tm_min = 0;
        tm.tm_hour = 0;
        tm.tm_mday = 1;
        // Asked again rather than copied from now, since the first of the month may differ from
        // now in daylight saving.
        tm.tm_isdst = -1;
        start = mktime(&tm);
        end = now;
    }
}

bool Cmd::period_fits(CgiParams& params) {
    // Without s_hour there is nothing to check, so the period counts as fitting and get_period
    // gives -1 for both times.
    return Cmd::param(params, "s_hour").empty() ||
           (period_time_fits(params, "s_") && period_time_fits(params, "e_"));
}

bool Cmd::add_period_frame(CgiParams& params, time_t& start, time_t& end, xmlNodePtr parent) {
    // Checked before get_period, so an out-of-range period is flagged with set_error instead of
    // being replaced by the current-month fallback that get_period applies when start is -1.
    if (!period_fits(params)) {
        // Sent to the core, such a period would reach it as another one, or as -1.
        start = -1;
        end = -1;
        add_dates(nullptr, nullptr, parent);
        add_data({"_YES_"}, "data_invisible", parent);
        set_error(parent);
        return false;
    }
    get_period(params, start, end);
    // Reached only when s_hour was empty, because a fitting period has both times in 0..INT32_MAX.
    // The form gets default dates and hidden data, without an error.
    if (start == -1) {
        add_dates(nullptr, nullptr, parent);
        add_data({"_YES_"}, "data_invisible", parent);
        return false;
    }
    add_period(start, end, parent);
    // The only path that returns true, and the only one that writes cur_period_start and
    // cur_period_end.
    return true;
}

void Cmd::add_period(time_t start, time_t end, xmlNodePtr parent) {
    struct tm s = {};
    struct tm e = {};
    // localtime_r gives the selectors local-time fields, the same zone mktime read them in.
    localtime_r(&start, &s);
    localtime_r(&end, &e);
    add_dates(&s, &e, parent);
    std::string text;
    format_time(&start, text);
    add_data({text}, "cur_period_start", parent);
    format_time(&end, text);
    add_data({text}, "cur_period_end", parent);
}

std::string Cmd::param(CgiParams& params, const char* name) {
    // value starts empty, so the result is "" whenever get leaves it untouched.
    std::string value;
    params.get(name, value);
    return value;
}

bool Cmd::bad_new_password(const std::string& password) {
    return password.find_first_of("\"%'/:;\\") != std::string::npos;
}

std::string Cmd::service_type_name(int type) {
    // Only codes 1 to 6 have names; 0, negatives and 7 or more fall to the default.
    switch (type) {
        case 1:
            return "One time service";
        case 2:
            return "Periodic service";
        case 3:
            return "IP-traffic";
        case 4:
            return "Hotspot";
        case 5:
            return "Dialup";
        case 6:
            return "Telephony";
        default:
            return "Unknown service type";
    }
}

void Cmd::add_data(const std::vector<std::string>& values, const char* var, xmlNodePtr parent) {
    // Each call adds one data element: a var child, then one value child for each entry in order.
    // An empty list gives data with var only, and a null var writes an empty var.
    xmlNodePtr data = element(parent, "data");
    text_child(data, "var", var != nullptr ? var : "");
    for (const std::string& v : values) {
        text_child(data, "value", v);
    }
}

void Cmd::add_rows(const std::vector<std::vector<std::string>>& rows, const char* row_name,
                   xmlNodePtr parent) {
    // Each row becomes a row element with row_name and one row_params that wraps a param_value for
    // each cell. An empty rows list adds nothing.
    for (const auto& row : rows) {
        xmlNodePtr r = element(parent, "row");
        text_child(r, "row_name", row_name != nullptr ? row_name : "");
        xmlNodePtr params = element(r, "row_params");
        for (const std::string& cell : row) {
            text_child(params, "param_value", cell);
        }
    }
}

void Cmd::add_link_rows(const std::vector<std::vector<LinkCell>>& rows, const char* row_name,
                        xmlNodePtr parent) {
    for (const auto& row : rows) {
        xmlNodePtr r = element(parent, "row");
        text_child(r, "row_name", row_name != nullptr ? row_name : "");
        xmlNodePtr params = element(r, "row_params");
        for (const LinkCell& cell : row) {
            xmlNodePtr v = text_child(params, "param_value", cell.value);
            // An empty link means no link attribute, so a cell cannot carry an empty link.
            if (!cell.link.empty()) {
                xmlSetProp(v, BAD_CAST "link", BAD_CAST cell.link.c_str());
            }
        }
    }
}

void Cmd::add_table_rows(const std::vector<std::vector<TableCell>>& rows, const char* row_name,
                         xmlNodePtr parent) {
    for (const auto& row : rows) {
        xmlNodePtr r = element(parent, "row");
        text_child(r, "row_name", row_name != nullptr ? row_name : "");
        xmlNodePtr params = element(r, "row_params");
        for (const TableCell& cell : row) {
            xmlNodePtr v = text_child(params, "param_value", cell.value);
            // Each attribute is set only when its text is non-empty.
            if (!cell.row_cols.empty()) {
                xmlSetProp(v, BAD_CAST "row_cols", BAD_CAST cell.row_cols.c_str());
            }
            if (!cell.align_param.empty()) {
                xmlSetProp(v, BAD_CAST "align_param", BAD_CAST cell.align_param.c_str());
            }
        }
    }
}

void Cmd::add_named_row(const std::map<std::string, std::string>& values, const char* row_name,
                        xmlNodePtr parent) {
    xmlNodePtr r = element(parent, "row");
    text_child(r, "row_name", row_name != nullptr ? row_name : "");
    // Unlike add_rows, each entry gets its own row_params holding a param_name and a param_value,
    // in the map's key order. An empty map leaves a row with only row_name.
    for (const auto& entry : values) {
        xmlNodePtr params = element(r, "row_params");
        text_child(params, "param_name", entry.first);
        text_child(params, "param_value", entry.second);
    }
}

void Cmd::add_accounts(const std::vector<int>& ids, int current, xmlNodePtr parent) {
    xmlNodePtr accounts = element(parent, "accounts");
    for (int id : ids) {
        xmlNodePtr a = text_child(accounts, "accounts_list", format_int(id));
        // Every id equal to current is marked, so a duplicated id is selected twice, and a current
        // missing from ids selects none.
        if (id == current) {
            xmlSetProp(a, BAD_CAST "selected", BAD_CAST "1");
        }
    }
}

void Cmd::add_dates(const struct tm* start, const struct tm* end, xmlNodePtr parent) {
    xmlNodePtr dates = element(parent, "dates");
    // months_ is refilled on every call.
    for (int m = 0; m < 12; ++m) {
        months_[m] = kMonths[m];
    }
    struct tm s = {};
    struct tm e = {};
    // Without start, the end fields are now and the start fields the first of the current month at
    // 00:00. These serve only the selectors; no mktime runs on them.
    if (start == nullptr) {
        const time_t now = time(nullptr);
        localtime_r(&now, &e);
        s = e;
        s.tm_sec = 0;
        s.tm_min = 0;
        s.tm_hour = 0;
        s.tm_mday = 1;
    } else {
        s = *start;
        // With a start but no end, e stays all zero. e_min and e_hour select 0, e_mday selects
        // nothing within 1..31, e_mon selects index 0, and e_year (1900) is selected only when the
        // start year lies within 5 of 1900.
        if (end != nullptr) {
            e = *end;
        }
    }
    add_selector(dates, "s_min", "e_min", 0, 59, s.tm_min, e.tm_min);
    add_selector(dates, "s_hour", "e_hour", 0, 23, s.tm_hour, e.tm_hour);
    add_selector(dates, "s_mday", "e_mday", 1, 31, s.tm_mday, e.tm_mday);
    for (int m = 0; m < 12; ++m) {
        xmlNodePtr sm = text_child(dates, "s_mon", months_[m]);
        xmlSetProp(sm, BAD_CAST "value", BAD_CAST format_int(m).c_str());
        if (m == s.tm_mon) {
            xmlSetProp(sm, BAD_CAST "selected", BAD_CAST "1");
        }
        xmlNodePtr em = text_child(dates, "e_mon", months_[m]);
        xmlSetProp(em, BAD_CAST "value", BAD_CAST format_int(m).c_str());
        if (m == e.tm_mon) {
            xmlSetProp(em, BAD_CAST "selected", BAD_CAST "1");
        }
    }
    const int year = s.tm_year + 1900;
    // Eleven years centred on the start year: a start year Y gives Y-5 to Y+5, and an end year
    // outside that range selects nothing.
    add_selector(dates, "s_year", "e_year", year - 5, year + 5, year, e.tm_year + 1900);
}

}  // namespace WYN
