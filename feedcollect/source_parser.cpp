// Source-line parsing of the collector: field splitting with Boost's escaped_list_separator, the
// small date/time/duration format language, and the set-up time text sent on to RADIUS.
#include <arpa/inet.h>

#include <boost/tokenizer.hpp>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "feedcollect/feedcollect.h"
#include "framework/logger.h"

namespace {

using Tokens = std::vector<std::string>;

// Backslash is the escape character, so "\;" keeps a delimiter inside a field, and a bad or
// trailing escape throws boost::escaped_list_error out through both parsers. Consecutive
// separators give empty fields, so every separator counts towards the column numbers. With quote
// '\0', no ordinary character opens a quoted field.
Tokens split_fields(const std::string& line, char separator, char quote) {
    boost::escaped_list_separator<char> rules('\\', separator, quote);
    boost::tokenizer<boost::escaped_list_separator<char>> fields(line, rules);
    return Tokens(fields.begin(), fields.end());
}

// A column the mapping names but the line lacks (or a negative one) reads as an empty field.
std::string field_at(const Tokens& fields, int column) {
    // The sign test comes first because the size_t cast would turn -1 into a huge column.
    if (column < 0 || static_cast<size_t>(column) >= fields.size())
        return std::string();
    return fields[static_cast<size_t>(column)];
}

// Letters and '.' may follow '%' in a directive; split_format uses this to tell "%D" or "%." apart
// from a lone "%", as in "50%".
bool is_directive_char(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '.';
}
bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value token's characters from pos, at most width of them, as a number; -1 when one of
// them is not a digit, so that a sign or a filler such as "--" reads as out of range.
int number_at(const std::string& value, size_t pos, size_t width) {
    // Every caller checks the characters left before it calls, so a position past the end is not
    // reached from apply_format or parse_duration; such a position would read as 0, not -1.
    if (pos >= value.size())
        return 0;
    // Near the end, substr yields fewer than width characters. Callers pass widths of 2 and 4, so
    // the digits always fit atoi without overflow.
    const std::string digits = value.substr(pos, width);
    for (const char c : digits) {
        if (!is_digit(c))
            return -1;
    }
    return std::atoi(digits.c_str());
}

// The leading number of a text, read like atoi but without its wrap: a value beyond int comes
// back as it is (or as the nearest long long), for the caller to refuse.
long long leading_number(const char* text) {
    // strtoll skips leading white space, takes a sign and stops at the first non-digit ("7x" gives
    // 7, "x" gives 0). On overflow it saturates at LLONG_MAX or LLONG_MIN, so
    // "99999999999999999999" still reads as beyond int.
    return std::strtoll(text, nullptr, 10);
}

bool fits_int(long long n) {
    return n >= INT_MIN && n <= INT_MAX;
}

// Whether the text, past the white space that the leading number skips, starts with a minus.
bool begins_with_minus(const std::string& text) {
    // Skipping white space the way strtoll does makes " -0" and "\t-" count as negative, even
    // though their leading number is 0.
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    return i < text.size() && text[i] == '-';
}

// A number field that an int cannot hold: its wrapped value would be billed as another one.
int refuse_beyond_int(WYN::LogFacility* log, const char* name, const std::string& field) {
    // Level 3 appears as an ERROR line, and %.64s caps the echoed field at 64 characters. The
    // parsers pass the 1 up as a refused line, with no record appended.
    WYN::log_facility(log, 3, "Line refused: %s <%.64s> does not fit an int", name, field.c_str());
    return 1;
}

// Gives zero rather than a wrapped size_t when pos is at or past the end.
size_t chars_left(const std::string& value, size_t pos) {
    return pos < value.size() ? value.size() - pos : 0;
}

// The place in a format token of its last directive that the walk reads, or npos.
size_t last_directive(const std::string& format, const char* directives) {
    // The reverse scan finds the directive that ends the token; for "%Y%N%D" it returns 5, the
    // 'D'. The '\0' test is needed because strchr also matches the terminator of directives when
    // it is asked for '\0'.
    for (size_t i = format.size(); i-- > 0;) {
        if (format[i] != '\0' && std::strchr(directives, format[i]) != nullptr)
            return i;
    }
    return std::string::npos;
}

// Whether digits follow the end of the last field read from a value token: a fixed-width field
// that took "42" of "4294967297" would bill or date the call by a part of its number.
bool digits_left_over(const std::string& value, size_t end) {
    // Any digit from end onwards counts, not only one right at end. An end at or past the size
    // means nothing is left over.
    return end < value.size() && value.find_first_of("0123456789", end) != std::string::npos;
}

// Indexed by tm_mon (0 to 11) in format_setup_time, and compared case-sensitively by the %b
// directive.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

// The facility is made on first use and never deleted, so it outlives the other static objects.
// Its name appears as the "UNIF: " prefix of every message logged here.
WYN::LogFacility& feedcollect::parser_facility() {
    static WYN::LogFacility* facility = new WYN::LogFacility("UNIF");
    return *facility;
}

// Only blanks and tabs are stripped. A field made only of them comes back unchanged rather than
// empty. The field is trimmed in place and a copy is returned.
std::string feedcollect::trim(std::string& field) {
    const size_t first = field.find_first_not_of(" \t");
    if (first == std::string::npos)
        return field;  // empty, or blanks and tabs only: unchanged
    const size_t last = field.find_last_not_of(" \t");
    field = field.substr(first, last - first + 1);
    return field;
}

int feedcollect::parse_iptr(const std::string& line, std::vector<IptrRecord>& records) {
    Tokens fields = split_fields(line, ' ', '"');
    if (fields.size() < 4)
        return 0;
    IptrRecord record;
    record.name = trim(fields[0]);
    // Non-numeric text reads as 0 and trailing characters are dropped, so "7x" gives 7.
    const long long value_a = leading_number(fields[1].c_str());
    if (!fits_int(value_a))
        return refuse_beyond_int(&parser_facility(), "value_a", fields[1]);
    const long long value_b = leading_number(fields[2].c_str());
    if (!fits_int(value_b))
        return refuse_beyond_int(&parser_facility(), "value_b", fields[2]);
    record.value_a = static_cast<int>(value_a);
    record.value_b = static_cast<int>(value_b);
    record.address = inet_addr(fields[3].c_str());
    records.push_back(record);
    return 0;
}

// pos is taken by reference because the date and time columns it moves stay moved for later lines.
// A return of 1 means the line was refused and nothing was appended. A line of fewer than three
// fields also appends nothing but returns 0.
int feedcollect::parse_pbx(const std::string& line, std::vector<TelRecord>& records, pbx_pos& pos,
                           const std::string& date_format, const std::string& time_format,
                           const std::string& duration_format) {
    // Only the first character of pbx_delimiter is used, so ",;" splits on commas alone.
    const char separator = pos.pbx_delimiter.empty() ? ' ' : pos.pbx_delimiter[0];
    const char quote = pos.pbx_quote.empty() ? '\0' : pos.pbx_quote[0];
    const Tokens fields = split_fields(line, separator, quote);
    if (fields.size() < 3)
        return 0;
    // Kept signed so that it compares directly with columns that may be negative.
    const int count = static_cast<int>(fields.size());

    TelRecord record;
    // trim needs a modifiable string, hence the reused text.
    std::string text = field_at(fields, pos.pbx_calling_sid);
    record.calling = trim(text);
    text = field_at(fields, pos.pbx_called_sid);
    record.called = trim(text);

    // A duration with a minus sign is negative whatever its format would read of it. "-0" and
    // "-00:00:05" read as 0 and are refused here; one below 0 is refused where it is sent.
    const std::string duration_field = field_at(fields, pos.pbx_duration);
    // With "%H:%M:%S", "01:02:03" gives 3723. "24:00:00" fails the format and falls back to its
    // leading number, 24. "-1:00:00" skips the format and reads -1.
    const bool minus = begins_with_minus(duration_field);
    int seconds = 0;
    if (!minus && !duration_format.empty() &&
        parse_duration(duration_format, duration_field, seconds)) {
        record.duration = seconds;
    } else {
        // The same fall-back also serves an empty duration format and a missing column; both read
        // as 0.
        const long long duration = leading_number(duration_field.c_str());
        if (!fits_int(duration))
            return refuse_beyond_int(&parser_facility(), "duration", duration_field);
        if (minus && duration == 0) {
            WYN::log_facility(&parser_facility(), 3, "Line refused: negative duration <%.64s>",
                              duration_field.c_str());
            return 1;
        }
        record.duration = static_cast<int>(duration);
    }

    // An accounting column that is negative or beyond this line leaves the code empty. Unlike the
    // date and time columns, this column is not moved.
    if (pos.pbx_accounting_code >= 0 && pos.pbx_accounting_code < count) {
        text = fields[static_cast<size_t>(pos.pbx_accounting_code)];
        record.account_code = trim(text);
    }

    // A date column beyond this line falls back to column 4 for this and every later line. A line
    // of four or fewer fields is then refused by the check below.
    if (pos.pbx_date_time >= count)
        pos.pbx_date_time = 4;
    // Without its own session id or date a call would go out as "1", dated at the time of the
    // run, and distinct calls would share one session.
    const struct {
        int column;
        const char* name;
    } required[] = {{pos.pbx_session_id, "session-id"}, {pos.pbx_date_time, "date"}};
    // The session id is checked first, so a line that lacks both columns reports only the session
    // id. A bad duration has already been reported above.
    for (const auto& r : required) {
        if (r.column < 0 || r.column >= count) {
            WYN::log_facility(&parser_facility(), 3,
                              "Line refused: it has no %s column <%d> (%d fields)", r.name,
                              r.column, count);
            return 1;
        }
    }
    std::string time_text;
    // A time column beyond the line is switched off (-1) for the rest of the run. A negative
    // column gives an empty time text, which parse_date_time then leaves out.
    if (pos.pbx_time < count) {
        if (pos.pbx_time >= 0)
            time_text = fields[static_cast<size_t>(pos.pbx_time)];
    } else {
        pos.pbx_time = -1;
    }

    const std::string date_field = field_at(fields, pos.pbx_date_time);
    // With neither format, the trimmed date field is sent as it stands, without parsing.
    if (date_format.empty() && time_format.empty()) {
        text = date_field;
        record.setup_time = trim(text);
    } else {
        time_t when = 0;
        // parse_date_time returns 1 only when it has read both hour and minute. Otherwise, when
        // holds either the current time or the fields that were read, with missing clock parts as
        // 0 (as for "%Y%N%D" alone). That value is still formatted and sent, with an error-level
        // message.
        if (parse_date_time(date_format, date_field, time_format, time_text, when)) {
            record.setup_time = format_setup_time(when);
            WYN::log_facility(&parser_facility(), 6, "Time parsed: %s", record.setup_time.c_str());
        } else {
            record.setup_time = format_setup_time(when);
            WYN::log_facility(&parser_facility(), 3, "Unable to parse time with specified format");
        }
    }

    // The session id is not trimmed, unlike the other text fields.
    record.session_id = field_at(fields, pos.pbx_session_id);
    records.push_back(record);
    return 0;
}

// Fields are printed without zero padding ("9:5:3.000 UTC Mon Jan 5 2009"), and the ".000" is
// fixed. tm_zone is a glibc/BSD field. A failed localtime_r leaves a zeroed tm and an empty zone.
std::string feedcollect::format_setup_time(time_t when) {
    struct tm local;
    if (localtime_r(&when, &local) == nullptr)
        std::memset(&local, 0, sizeof local);
    const char* zone = local.tm_zone != nullptr ? local.tm_zone : "";
    char text[96];
    // The double modulo maps any tm_wday or tm_mon, even a negative one, into the table's range.
    std::snprintf(text, sizeof text, "%d:%d:%d.000 %s %s %s %d %d", local.tm_hour, local.tm_min,
                  local.tm_sec, zone, kWeekdays[((local.tm_wday % 7) + 7) % 7],
                  kMonths[((local.tm_mon % 12) + 12) % 12], local.tm_mday, local.tm_year + 1900);
    return text;
}

// Value text and format are cut by the same rules, so "25.12.2009" and "%d.%n.%Y" each give five
// tokens that pair up by position. White space only separates tokens. Other runs stop at digits
// and at '%', so "%Y-%N-%DT%H" yields "%D", "T", "%H", while ":-" stays a single token.
void feedcollect::split_format(const std::string& text, std::vector<std::string>& tokens) {
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        size_t j = i + 1;
        if (is_space(c)) {
            i = j;
            continue;
        }
        if (is_digit(c)) {
            while (j < n && is_digit(text[j])) ++j;
        } else if (c == '%') {
            // "%x" directives run together into one token ("%Y%N%D"); a "%" that starts no
            // directive is a token of its own.
            if (j < n && is_directive_char(text[j])) {
                // Consumes "%x" and each further "%x" pair that follows without a gap. A '%'
                // followed by a non-directive character ends the run, so "%%D" gives "%" and then
                // "%D".
                j = i + 2;
                while (j + 1 < n && text[j] == '%' && is_directive_char(text[j + 1])) j += 2;
            }
        } else {
            while (j < n && !is_space(text[j]) && !is_digit(text[j]) && text[j] != '%') ++j;
        }
        tokens.push_back(text.substr(i, j - i));
        i = j;
    }
}

// Walks the token pairs in order, writing each field it reads into the caller's variables. A field
// that fails leaves its variable as it was and ends the whole walk, but fields read before it stay
// written. The return is 0 on every path, so callers learn the outcome only from which variables
// changed.
int feedcollect::apply_format(const std::vector<std::string>& format,
                              const std::vector<std::string>& value, int& year, int& month,
                              int& day, int& hour, int& minute, int& second, std::string& zone) {
    WYN::LogFacility* log = &parser_facility();
    const size_t pairs = format.size() < value.size() ? format.size() : value.size();
    for (size_t k = 0; k < pairs; ++k) {
        const std::string& f = format[k];
        const std::string& v = value[k];
        // Equal tokens, such as matching separators, need no reading and are passed over.
        if (f == v)
            continue;
        if (f.find('%') == std::string::npos) {
            WYN::log_facility(log, 7, "|%s| vs |%s| not mathed", f.c_str(), v.c_str());
            return 0;
        }
        // The last directive ends the token. When it is of fixed width, digits after it are a
        // part of a number that no field took; one of any length reads every digit at its
        // place, so nothing is left over after it ("%Y%N%d" reads "20091225").
        const size_t last = last_directive(f, ".DHMNSYybzdhmns");
        const auto left_over = [&](size_t end) {
            if (!digits_left_over(v, end))
                return false;
            WYN::log_facility(log, 7, "|%s| vs |%s| digits left over", f.c_str(), v.c_str());
            return true;
        };
        size_t pos = 0;
        // Each letter in the token reads from pos in the value. '%' and characters outside '.' to
        // 'z' are passed over; letters with no case below neither read nor advance pos.
        for (size_t i = 0; i < f.size(); ++i) {
            const char c = f[i];
            if (c == '%' || c < '.' || c > 'z')
                continue;
            const size_t left = chars_left(v, pos);
            long long n = 0;
            switch (c) {
                // '.' passes over one character of any kind, so "%D%.%N" reads "25.12" as day 25,
                // month 12.
                case '.':
                    if (i == last && left_over(pos + 1))
                        return 0;
                    pos += 1;
                    break;
                case 'D':
                case 'H':
                case 'M':
                case 'N':
                case 'S':
                case 'd':
                case 'h':
                case 'm':
                case 'n':
                case 's': {
                    // An upper-case directive reads exactly two digits and advances pos by 2. A
                    // lower-case one reads the leading number at pos, of any length, and leaves
                    // pos where it was. So "%Y%N%d" on "20091225" reads the year 2009, the month
                    // 12 and then the day 25 from the remaining "25".
                    const bool fixed = std::isupper(static_cast<unsigned char>(c)) != 0;
                    if (fixed && left < 2) {
                        switch (c) {
                            case 'D':
                                WYN::log_facility(log, 7, "%%D length < 2");
                                break;
                            case 'H':
                                WYN::log_facility(log, 7, "%%H length < 2");
                                break;
                            case 'M':
                                WYN::log_facility(log, 7, "%%M length < 2");
                                break;
                            case 'N':
                                WYN::log_facility(log, 7, "%%N length < 2");
                                break;
                            default:
                                WYN::log_facility(log, 7, "%%S length < 2");
                                break;
                        }
                        return 0;
                    }
                    // Any length: a number beyond int is out of range, not wrapped into it.
                    n = fixed ? number_at(v, pos, 2)
                              : leading_number(v.c_str() + (pos < v.size() ? pos : v.size()));
                    int* place = nullptr;
                    // Upper-casing lets one range check serve both widths of each field.
                    switch (std::toupper(static_cast<unsigned char>(c))) {
                        case 'D':
                            if (n < 1 || n > 31) {
                                WYN::log_facility(log, 7, "day count < 0 or > 31");
                                return 0;
                            }
                            place = &day;
                            break;
                        case 'H':
                            if (n < 0 || n > 23) {
                                WYN::log_facility(log, 7, "hour count < 0 or > 23");
                                return 0;
                            }
                            place = &hour;
                            break;
                        case 'M':
                            if (n < 0 || n > 59) {
                                WYN::log_facility(log, 7, "minutes count < 0 or > 59");
                                return 0;
                            }
                            place = &minute;
                            break;
                        case 'N':
                            if (n < 1 || n > 12) {
                                WYN::log_facility(log, 7, "month count < 0 or > 23");
                                return 0;
                            }
                            place = &month;
                            break;
                        default:
                            if (n < 0 || n > 61) {
                                WYN::log_facility(log, 7, "seconds count < 0 or > 61");
                                return 0;
                            }
                            place = &second;
                            break;
                    }
                    // Applies to fixed-width fields only. The left-over test comes after the range
                    // test and before the store, so "%S" on "304" logs the left-over digit and
                    // leaves the second unset.
                    if (fixed && i == last && left_over(pos + 2))
                        return 0;
                    *place = static_cast<int>(n);
                    if (fixed)
                        pos += 2;
                    break;
                }
                case 'Y':
                    if (left < 4) {
                        WYN::log_facility(log, 7, "%%Y length < 4");
                        return 0;
                    }
                    // Only years 1900 to 9999 are taken; "1899" fails, and the year stays unset.
                    n = number_at(v, pos, 4);
                    if (n < 1900 || n > 9999) {
                        WYN::log_facility(log, 7, "year count < 1900 or > 9999");
                        return 0;
                    }
                    if (i == last && left_over(pos + 4))
                        return 0;
                    year = static_cast<int>(n);
                    pos += 4;
                    break;
                case 'y':
                    // Unlike the other fixed fields, a short two-digit year stops the walk without
                    // a message.
                    if (left < 2)
                        return 0;
                    n = number_at(v, pos, 2);
                    if (n < 0 || n > 99) {
                        WYN::log_facility(log, 7, "year count < 0 or > 99");
                        return 0;
                    }
                    if (i == last && left_over(pos + 2))
                        return 0;
                    // Two-digit years pivot at 34: 33 gives 2033, and 34 gives 1934.
                    year = static_cast<int>(n < 34 ? 2000 + n : 1900 + n);
                    pos += 2;
                    break;
                case 'b':
                    if (left < 3) {
                        WYN::log_facility(log, 7, "%%b length < 3");
                        return 0;
                    }
                    if (i == last && left_over(pos + 3))
                        return 0;
                    // The comparison is case-sensitive, so "dec" matches nothing. A name that
                    // matches no abbreviation leaves the month unchanged, but pos still advances
                    // three characters.
                    for (int m = 0; m < 12; ++m) {
                        if (v.compare(pos, 3, kMonths[m]) == 0)
                            month = m + 1;
                    }
                    pos += 3;
                    break;
                case 'z':
                    if (left < 3)
                        return 0;
                    if (i == last && left_over(pos + 3))
                        return 0;
                    // The zone goes back to the caller; parse_date_time builds its time without
                    // it.
                    zone = v.substr(pos, 3);
                    pos += 3;
                    break;
                default:
                    break;
            }
        }
    }
    return 0;
}

// result is set to the current time first, so every early return of 0 leaves it there. 1 is
// returned only when both hour and minute were read. The date tokens are applied before the time
// tokens, so a field set by both takes the time's value.
int feedcollect::parse_date_time(const std::string& date_format, const std::string& date_text,
                                 const std::string& time_format, const std::string& time_text,
                                 time_t& result) {
    WYN::LogFacility* log = &parser_facility();
    // -1 marks a field that no directive wrote; every value a directive can store is 0 or more.
    int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
    std::string zone;
    result = std::time(nullptr);
    if (date_format.empty())
        return 0;

    Tokens date_tokens, date_format_tokens, time_tokens, time_format_tokens;
    split_format(date_format, date_format_tokens);
    split_format(date_text, date_tokens);
    // Time text without a time format gives zero format tokens against some value tokens, so the
    // count test fails. A time format with empty time text goes unused.
    if (!time_text.empty()) {
        if (!time_format.empty())
            split_format(time_format, time_format_tokens);
        split_format(time_text, time_tokens);
        if (time_format_tokens.size() != time_tokens.size())
            return 0;
    }
    if (date_format_tokens.size() != date_tokens.size())
        return 0;

    apply_format(date_format_tokens, date_tokens, year, month, day, hour, minute, second, zone);
    if (!time_text.empty()) {
        apply_format(time_format_tokens, time_tokens, year, month, day, hour, minute, second, zone);
    }

    // Taken before the defaults below, so that a clock filled in with zeros still counts as
    // unread.
    const bool have_clock = minute >= 0 && hour >= 0;
    if (second < 0)
        second = 0;
    if (minute < 0) {
        WYN::log_facility(log, 7, "minutes count undefined");
        minute = 0;
    }
    if (hour < 0) {
        WYN::log_facility(log, 7, "hour count undefined");
        hour = 0;
    }
    bool undefined = false;
    // Day and month have no default; without both, the current time stays in result.
    if (day < 1) {
        WYN::log_facility(log, 7, "day count undefined");
        undefined = true;
    }
    if (month < 1) {
        WYN::log_facility(log, 7, "month count undefined");
        undefined = true;
    }
    if (undefined)
        return 0;
    // A missing or refused year becomes 1900, so "%D.%N" on "25.12" dates the call 25 Dec 1900.
    if (year <= 0)
        year = 1900;

    struct tm local;
    std::memset(&local, 0, sizeof local);
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // The tm is read in the local zone, and tm_isdst -1 lets mktime decide daylight saving for it.
    // mktime also normalises a day past its month's end, such as 31 Feb, into the next month.
    local.tm_isdst = -1;
    result = std::mktime(&local);
    return have_clock ? 1 : 0;
}

// Returns 1 and writes seconds only on full success; on any failure, seconds keeps its value.
// Unlike in apply_format, a part out of range, a short fixed part or a literal mismatch fails the
// whole duration. Only H, M and S read; other letters are passed over without advancing.
int feedcollect::parse_duration(const std::string& format, const std::string& text, int& seconds) {
    if (format.empty())
        return 0;
    Tokens format_tokens, value_tokens;
    split_format(format, format_tokens);
    split_format(text, value_tokens);
    if (format_tokens.size() != value_tokens.size())
        return 0;

    // -1 marks a part the format never read, so that part adds nothing to the total.
    int parts[3] = {-1, -1, -1};  // hours, minutes, seconds
    // With these limits the largest total, 23:59:61, is 86401 seconds, which fits an int.
    const int limits[3] = {23, 59, 61};
    for (size_t k = 0; k < format_tokens.size(); ++k) {
        const std::string& f = format_tokens[k];
        const std::string& v = value_tokens[k];
        if (f == v)
            continue;
        if (f.find('%') == std::string::npos)
            return 0;
        const size_t last = last_directive(f, "HMShms");
        size_t pos = 0;
        for (size_t i = 0; i < f.size(); ++i) {
            const char c = f[i];
            int which = -1;
            switch (c) {
                case 'H':
                case 'h':
                    which = 0;
                    break;
                case 'M':
                case 'm':
                    which = 1;
                    break;
                case 'S':
                case 's':
                    which = 2;
                    break;
                default:
                    break;
            }
            if (which < 0)
                continue;
            const bool fixed = std::isupper(static_cast<unsigned char>(c)) != 0;
            if (fixed && chars_left(v, pos) < 2)
                return 0;
            const long long n = fixed
                                    ? number_at(v, pos, 2)
                                    : leading_number(v.c_str() + (pos < v.size() ? pos : v.size()));
            // A negative part is as unusable as one above its limit.
            if (n < 0 || n > limits[which])
                return 0;
            if (fixed && i == last && digits_left_over(v, pos + 2))
                return 0;  // "00:00:4294967297" is no call of 42 s
            parts[which] = static_cast<int>(n);
            if (fixed)
                pos += 2;
        }
    }
    // "01:02:03" gives 1*3600 + 2*60 + 3 = 3723, and "%M%s" on "0512" gives 5*60 + 12 = 312.
    int total = 0;
    if (parts[0] >= 0)
        total += parts[0] * 3600;
    if (parts[1] >= 0)
        total += parts[1] * 60;
    if (parts[2] >= 0)
        total += parts[2];
    seconds = total;
    return 1;
}
