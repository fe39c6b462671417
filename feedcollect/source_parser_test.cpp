// Source-line parsing: field splitting, iptr and pbx lines, the date/time/duration formats and
// the set-up time text.  Times are checked in UTC.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/tokenizer.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "feedcollect/feedcollect.h"
#include "feedcollect/table_file.h"
#include "framework/log_capture.h"

namespace {

// The suite sets TZ to UTC for the whole process. The parser's localtime_r and mktime then agree
// with the timegm-built expectations, and the zone prints as "UTC".
class SourceParser : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // timegm reads the fields as UTC whatever TZ says, giving the expected time_t values.
    static time_t utc(int year, int month, int day, int hour, int minute, int second) {
        struct tm t = {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        return timegm(&t);
    }
    // Messages must match exactly, after the facility's "UNIF: " prefix.
    static bool logged(const WYN::LogCapture& log, const std::string& message) {
        const auto messages = log.messages();
        return std::find(messages.begin(), messages.end(), "UNIF: " + message) != messages.end();
    }
};

// ---- field splitting and trimming

TEST_F(SourceParser, TrimRemovesBlanksAndTabsAtBothEndsUnlessFieldIsOnlyThose) {
    // " \t " and " " stay as they are because trim finds no other character in them.
    const struct {
        std::string in, out;
    } cases[] = {
        {"  a\t", "a"}, {"\t a b \t", "a b"}, {"a", "a"}, {"", ""}, {" \t ", " \t "}, {" ", " "},
    };
    for (const auto& c : cases) {
        std::string field = c.in;
        EXPECT_EQ(feedcollect::trim(field), c.out) << "[" << c.in << "]";
        EXPECT_EQ(field, c.out) << "trimmed in place: [" << c.in << "]";
    }
}

// When record is false, the line should append nothing and the remaining fields go unused.
struct PbxSplitCase {
    const char* name;
    std::string line, delimiter, quote;
    bool record;
    std::string calling, called, session_id;
    int duration;
};

// All formats are empty, so the duration is the field's leading number: "d" and "c" read as 0.
// nas_port is never set by parse_pbx and stays 0.
TEST_F(SourceParser, PbxLinesSplitByDelimiterQuoteAndEscape) {
    // Default columns: calling 0, called 1, duration 2, session id 3, date-time 4.
    const PbxSplitCase cases[] = {
        {"defaults", "100 200 65 s1 2009-12-25", " ", "", true, "100", "200", "s1", 65},
        {"quoted delimiter", "a;'b;c';d;e;x", ";", "'", true, "a", "b;c", "e", 0},
        {"empty field counts as column", "1;;30;s;x", ";", "", true, "1", "", "s", 30},
        {"trailing delimiter adds empty field", "1;2;3;s;", ";", "", true, "1", "2", "s", 3},
        {"escaped delimiter", "a\\;b;c;7;s;x", ";", "", true, "a;b", "c", "s", 7},
        {"escaped backslash", "a\\\\;c;7;s;x", ";", "", true, "a\\", "c", "s", 7},
        {"escaped newline", "a\\nb;c;7;s;x", ";", "", true, "a\nb", "c", "s", 7},
        {"blanks trimmed from numbers not from session", "1 ; 2 ;3; s ;x", ";", "", true, "1", "2",
         " s ", 3},
        {"no quote character without pbx_quote", "'a;b';c;1;x", ";", "", true, "'a", "b'", "1", 0},
        {"only the first delimiter character", "1,2,3,s,x", ",;", "", true, "1", "2", "s", 3},
        {"two fields give nothing", "1;2", ";", "", false, "", "", "", 0},
        {"empty line gives nothing", "", ";", "", false, "", "", "", 0},
    };
    // Each case gets a fresh pbx_pos because parse_pbx may move its columns.
    for (const auto& c : cases) {
        pbx_pos pos;
        pos.pbx_delimiter = c.delimiter;
        pos.pbx_quote = c.quote;
        std::vector<TelRecord> records;
        EXPECT_EQ(feedcollect::parse_pbx(c.line, records, pos, "", "", ""), 0) << c.name;
        ASSERT_EQ(records.size(), c.record ? 1u : 0u) << c.name;
        if (!c.record)
            continue;
        EXPECT_EQ(records[0].calling, c.calling) << c.name;
        EXPECT_EQ(records[0].called, c.called) << c.name;
        EXPECT_EQ(records[0].session_id, c.session_id) << c.name;
        EXPECT_EQ(records[0].duration, c.duration) << c.name;
        EXPECT_EQ(records[0].nas_port, 0) << c.name;
    }
}

// "\x" is no escape the splitter knows, and a trailing backslash escapes nothing. In both cases
// the exception passes out of both parsers uncaught.
TEST_F(SourceParser, BadEscapeRaisesTheSplittersError) {
    const char* lines[] = {"a\\x b c d", "a b c d\\"};
    for (const char* line : lines) {
        std::vector<TelRecord> tel;
        pbx_pos pos;
        EXPECT_THROW(feedcollect::parse_pbx(line, tel, pos, "", "", ""), boost::escaped_list_error)
            << line;
        std::vector<IptrRecord> iptr;
        EXPECT_THROW(feedcollect::parse_iptr(line, iptr), boost::escaped_list_error) << line;
    }
}

// Value text is read by its leading number, so "x" is 0 and "7x" is 7. inet_addr also accepts the
// single number "2", the address that the line with two blanks reads.
TEST_F(SourceParser, IptrLinesGiveNameValuesAndAddress) {
    const struct {
        const char* line;
        bool record;
        std::string name;
        int value_a, value_b;
        const char* address;  // dotted, or null for all ones
    } cases[] = {
        {"host1 10 20 10.1.2.3", true, "host1", 10, 20, "10.1.2.3"},
        {"host1 10 20 10.1.2.3 extra", true, "host1", 10, 20, "10.1.2.3"},
        {"\"my host\" -5 7x 192.168.0.1", true, "my host", -5, 7, "192.168.0.1"},
        {"\" padded\t\" 1 2 127.0.0.1", true, "padded", 1, 2, "127.0.0.1"},
        {"h x y not-an-address", true, "h", 0, 0, nullptr},
        {"h 1 2 10.0.0.256", true, "h", 1, 2, nullptr},
        {"h 2147483647 -2147483648x 10.0.0.1", true, "h", 2147483647, -2147483647 - 1, "10.0.0.1"},
        {"h  1 2 10.0.0.1", true, "h", 0, 1, "2"},  // two blanks: an empty second field
        {"host1 10 20", false, "", 0, 0, nullptr},
        {"", false, "", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<IptrRecord> records;
        EXPECT_EQ(feedcollect::parse_iptr(c.line, records), 0) << c.line;
        ASSERT_EQ(records.size(), c.record ? 1u : 0u) << c.line;
        if (!c.record)
            continue;
        EXPECT_EQ(records[0].name, c.name) << c.line;
        EXPECT_EQ(records[0].value_a, c.value_a) << c.line;
        EXPECT_EQ(records[0].value_b, c.value_b) << c.line;
        const uint32_t address = c.address != nullptr ? inet_addr(c.address) : 0xffffffffu;
        EXPECT_EQ(records[0].address, address) << c.line;
    }
    // inet_addr keeps network byte order, so the first byte in memory is the first octet.
    std::vector<IptrRecord> records;
    feedcollect::parse_iptr("n 1 2 10.1.2.3", records);
    const uint8_t* octets = reinterpret_cast<const uint8_t*>(&records[0].address);
    EXPECT_EQ(octets[0], 10);  // network order in memory
    EXPECT_EQ(octets[3], 3);
}

// As an int, 4294967303 would wrap to 7. 99999999999999999999 saturates strtoll and is still
// refused. Under "%H:%M:%S", the single token fails the count, and its fall-back number is
// refused. Under "%s", 4294967297 is above 61, the format fails, and the fall-back refuses it.
TEST_F(SourceParser, NumbersBeyondIntRefuseTheLine) {
    const struct {
        const char* line;
        bool pbx;
        const char* duration_format;
        const char* message;
    } cases[] = {
        {"h 4294967303 1 10.0.0.1", false, "", "value_a <4294967303>"},
        {"h 1 -2147483649 10.0.0.1", false, "", "value_b <-2147483649>"},
        {"h 1 99999999999999999999 10.0.0.1", false, "", "value_b <99999999999999999999>"},
        {"100 200 4294967396 s1 2009-12-25", true, "", "duration <4294967396>"},
        {"100 200 99999999999 s1 2009-12-25", true, "%H:%M:%S", "duration <99999999999>"},
        // Read by a directive of any length, the number is above its limit, not wrapped to 1.
        {"100 200 4294967297 s1 2009-12-25", true, "%s", "duration <4294967297>"},
    };
    for (const auto& c : cases) {
        WYN::LogCapture log;
        int result = 0;
        size_t appended = 0;
        if (c.pbx) {
            pbx_pos pos;
            std::vector<TelRecord> records;
            result = feedcollect::parse_pbx(c.line, records, pos, "", "", c.duration_format);
            appended = records.size();
        } else {
            std::vector<IptrRecord> records;
            result = feedcollect::parse_iptr(c.line, records);
            appended = records.size();
        }
        EXPECT_EQ(result, 1) << c.line;
        EXPECT_EQ(appended, 0u) << c.line;
        const std::string message =
            std::string("Line refused: ") + c.message + " does not fit an int";
        // A refusal must appear as an ERROR line that carries the field text.
        bool level3 = false;
        for (const std::string& line : log.lines())
            level3 |= line.rfind(" ERROR : ", 0) == 0 && line.find(message) != std::string::npos;
        EXPECT_TRUE(level3) << c.line << "\n" << log.text();
    }
}

// "-00:00:05" skips the format, and its leading number "-00" is 0, so the line is refused. "-05"
// with "-%S" reads -5, because the minus sign bypasses the format. "0" against three format tokens
// fails the count and reads 0.
TEST_F(SourceParser, PbxDurationWithAMinusSignIsNegativeWhateverItsFormatReads) {
    const struct {
        const char* field;
        const char* format;
        bool refused;  // by the parser; otherwise the record carries the duration
        int duration;
    } cases[] = {
        {"-00:00:05", "%H:%M:%S", true, 0},
        {" -0", "%H:%M:%S", true, 0},
        {"-0", "", true, 0},
        {"\t-", "", true, 0},
        {"-x", "%s", true, 0},
        // Below 0, the record goes on to be refused where it is sent.
        {"-5", "", false, -5},
        {"-1:00:00", "%H:%M:%S", false, -1},
        {"-05", "-%S", false, -5},
        // Digits that no fixed-width field takes fail the format: the leading number is 0.
        {"00:00:4294967297", "%h:%M:%S", false, 0},
        {"0:01:05", "%h:%M:%S", false, 65},
        {"0", "%H:%M:%S", false, 0},
    };
    for (const auto& c : cases) {
        WYN::LogCapture log;
        pbx_pos pos;
        pos.pbx_delimiter = ";";
        std::vector<TelRecord> records;
        // The field under test sits in column 2, the default duration column.
        const std::string line = std::string("100;200;") + c.field + ";s1;2009-12-25";
        EXPECT_EQ(feedcollect::parse_pbx(line, records, pos, "", "", c.format), c.refused ? 1 : 0)
            << "[" << c.field << "]";
        ASSERT_EQ(records.size(), c.refused ? 0u : 1u) << "[" << c.field << "]";
        const std::string message =
            std::string("UNIF: Line refused: negative duration <") + c.field + ">";
        bool level3 = false;
        for (const std::string& l : log.lines())
            level3 |= l.rfind(" ERROR : ", 0) == 0 && l.find(message) != std::string::npos;
        // The negative-duration message must appear exactly when the line is refused.
        EXPECT_EQ(level3, c.refused) << "[" << c.field << "]\n" << log.text();
        if (!c.refused) {
            EXPECT_EQ(records[0].duration, c.duration) << "[" << c.field << "]";
        }
    }
}

// ---- the format language

TEST_F(SourceParser, SplitFormatCutsDigitsDirectivesAndOtherRuns) {
    using V = std::vector<std::string>;
    // "%D%.%N" stays one token because '.' may follow '%'. "%5" and "% x" give a lone "%". Leading
    // and trailing blanks vanish, and "," becomes a token of its own.
    const struct {
        std::string text;
        V tokens;
    } cases[] = {
        {"%d.%n.%Y", {"%d", ".", "%n", ".", "%Y"}},
        {"25.12.2009", {"25", ".", "12", ".", "2009"}},
        {"%Y%N%D", {"%Y%N%D"}},
        {"20091225", {"20091225"}},
        {"%H:%M:%S", {"%H", ":", "%M", ":", "%S"}},
        {"  Dec  25,2009 ", {"Dec", "25", ",", "2009"}},
        {"%D%.%N", {"%D%.%N"}},
        {"%Y-%N-%DT%H", {"%Y", "-", "%N", "-", "%D", "T", "%H"}},
        {"50%", {"50", "%"}},
        {"%5", {"%", "5"}},
        {"% x", {"%", "x"}},
        {"%%D", {"%", "%D"}},
        {"a%b", {"a", "%b"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        V tokens;
        feedcollect::split_format(c.text, tokens);
        EXPECT_EQ(tokens, c.tokens) << "[" << c.text << "]";
    }
}

// An expected value of 0 means result must lie between the clock readings taken before and after
// the call.
struct DateTimeCase {
    const char* name;
    std::string date_format, date, time_format, time;
    int ok;
    time_t expected;  // 0: the current time
    std::vector<std::string> messages;
};

// "year out of range" and "digit after the year" still give 1: day, month and clock were read, and
// the missing year becomes 1900. "hour out of range" reads the date, stops at 24 with no minute,
// and returns 0 with midnight of that date rather than the current time.
TEST_F(SourceParser, ParseDateTimeFollowsTheFormatLanguage) {
    // "digit after a passed-over character" shows that a stop ends the whole date walk. "%D%N%."
    // reads 25 and 12 and then finds the 9 after the '.', so the year token is never reached. The
    // year is therefore 1900, while the separate time walk still sets the clock.
    const DateTimeCase cases[] = {
        {"dotted date and clock",
         "%d.%n.%Y",
         "25.12.2009",
         "%H:%M:%S",
         "10:20:30",
         1,
         utc(2009, 12, 25, 10, 20, 30),
         {}},
        {"fixed widths run together, no clock",
         "%Y%N%D",
         "20091225",
         "",
         "",
         0,
         utc(2009, 12, 25, 0, 0, 0),
         {"minutes count undefined", "hour count undefined"}},
        {"clock in the date field",
         "%Y-%N-%D %H:%M",
         "2009-12-25 10:20",
         "",
         "",
         1,
         utc(2009, 12, 25, 10, 20, 0),
         {}},
        {"no year gives 1900",
         "%D.%N",
         "25.12",
         "%H:%M",
         "10:20",
         1,
         utc(1900, 12, 25, 10, 20, 0),
         {}},
        {"two-digit year 33",
         "%y-%N-%D",
         "33-01-02",
         "%H:%M",
         "01:02",
         1,
         utc(2033, 1, 2, 1, 2, 0),
         {}},
        {"two-digit year 34",
         "%y-%N-%D",
         "34-01-02",
         "%H:%M",
         "01:02",
         1,
         utc(1934, 1, 2, 1, 2, 0),
         {}},
        {"month name",
         "%D %b %Y",
         "25 Dec 2009",
         "%H:%M",
         "23:59",
         1,
         utc(2009, 12, 25, 23, 59, 0),
         {}},
        {"lower case reads any length",
         "%d/%n/%Y",
         "5/1/2009",
         "%h:%m:%s",
         "9:5:3",
         1,
         utc(2009, 1, 5, 9, 5, 3),
         {}},
        {"zone is read and ignored",
         "%D.%N.%Y",
         "25.12.2009",
         "%H:%M %z",
         "10:20 MSK",
         1,
         utc(2009, 12, 25, 10, 20, 0),
         {}},
        {"short fixed field",
         "%D.%N.%Y",
         "5.12.2009",
         "%H:%M",
         "10:20",
         0,
         0,
         {"%D length < 2", "day count undefined"}},
        {"day out of range",
         "%D.%N.%Y",
         "32.12.2009",
         "%H:%M",
         "10:20",
         0,
         0,
         {"day count < 0 or > 31", "day count undefined"}},
        {"month out of range",
         "%D.%N.%Y",
         "25.13.2009",
         "%H:%M",
         "10:20",
         0,
         0,
         {"month count < 0 or > 23", "month count undefined"}},
        {"year 2034", "%D.%N.%Y", "01.01.2034", "%H:%M", "00:00", 1, utc(2034, 1, 1, 0, 0, 0), {}},
        {"year 9999",
         "%D.%N.%Y",
         "31.12.9999",
         "%H:%M",
         "23:59",
         1,
         utc(9999, 12, 31, 23, 59, 0),
         {}},
        {"year out of range",
         "%D.%N.%Y",
         "25.12.1899",
         "%H:%M",
         "10:20",
         1,
         utc(1900, 12, 25, 10, 20, 0),
         {"year count < 1900 or > 9999"}},
        {"hour out of range",
         "%D.%N.%Y",
         "25.12.2009",
         "%H:%M",
         "24:20",
         0,
         utc(2009, 12, 25, 0, 0, 0),
         {"hour count < 0 or > 23", "hour count undefined"}},
        {"literal mismatch stops the walk",
         "%D-%N-%Y",
         "25.12.2009",
         "",
         "",
         0,
         0,
         {"|-| vs |.| not mathed", "month count undefined"}},
        {"token counts differ", "%D.%N.%Y", "25.12", "%H:%M", "10:20", 0, 0, {}},
        {"time without time format", "%D.%N.%Y", "25.12.2009", "", "10:20", 0, 0, {}},
        {"empty date format", "", "25.12.2009", "%H:%M", "10:20", 0, 0, {}},
        // A fixed-width field holds digits only: a filler is out of range, not 0 or 2000.
        {"filler in a fixed clock field",
         "%D.%N.%Y",
         "25.12.2009",
         "%H %M",
         "-- 20",
         0,
         utc(2009, 12, 25, 0, 0, 0),
         {"hour count < 0 or > 23", "hour count undefined", "minutes count undefined"}},
        {"filler in a two-digit year",
         "%y %N %D",
         "xx 01 02",
         "%H:%M",
         "01:02",
         0,
         0,
         {"year count < 0 or > 99", "month count undefined"}},
        // A fixed-width field takes its digits and no more: the field before digits left over
        // is not taken, and the walk stops there.
        {"digit after eight of year, month and day",
         "%Y%N%D",
         "200912251",
         "%H:%M",
         "10:20",
         0,
         0,
         {"|%Y%N%D| vs |200912251| digits left over", "day count undefined"}},
        {"seconds of three digits",
         "%D.%N.%Y",
         "25.12.2009",
         "%H:%M:%S",
         "10:20:304",
         1,
         utc(2009, 12, 25, 10, 20, 0),
         {"|%S| vs |304| digits left over"}},
        {"digits after the clock of a run-together field",
         "%D.%N.%Y",
         "25.12.2009",
         "%H%M",
         "102030",
         0,
         utc(2009, 12, 25, 10, 0, 0),
         {"|%H%M| vs |102030| digits left over", "minutes count undefined"}},
        {"digit after a passed-over character",
         "%D%N%. %Y",
         "251209 2009",
         "%H:%M",
         "10:20",
         1,
         utc(1900, 12, 25, 10, 20, 0),
         {"|%D%N%.| vs |251209| digits left over"}},
        {"digit after the year",
         "%D.%N.%Y",
         "25.12.20091",
         "%H:%M",
         "10:20",
         1,
         utc(1900, 12, 25, 10, 20, 0),
         {"|%Y| vs |20091| digits left over"}},
        {"digit after a two-digit year",
         "%D.%N.%y",
         "25.12.091",
         "%H:%M",
         "10:20",
         1,
         utc(1900, 12, 25, 10, 20, 0),
         {"|%y| vs |091| digits left over"}},
        // A value token of digits reaches the fields of letters too.
        {"digits after a month name",
         "%D%b.%N.%Y",
         "2512345.12.2009",
         "%H:%M",
         "10:20",
         0,
         0,
         {"|%D%b| vs |2512345| digits left over", "month count undefined"}},
        {"digits after a zone",
         "%D.%N.%Y",
         "25.12.2009",
         "%H%z:%M",
         "1012345:20",
         0,
         utc(2009, 12, 25, 10, 0, 0),
         {"|%H%z| vs |1012345| digits left over", "minutes count undefined"}},
        // A field of any length reads the number at its place, so it can end a token: nothing
        // is left over after it.
        {"any-length day after a fixed year and month",
         "%Y%N%d",
         "20091225",
         "%H:%M",
         "10:20",
         1,
         utc(2009, 12, 25, 10, 20, 0),
         {}},
        {"any-length minute after a fixed hour",
         "%D.%N.%Y",
         "25.12.2009",
         "%H%m",
         "1020",
         1,
         utc(2009, 12, 25, 10, 20, 0),
         {}},
        {"seconds of four digits: the fields read before them stand",
         "%D.%N.%Y",
         "25.12.2009",
         "%H:%M:%S",
         "10:20:3099",
         1,
         utc(2009, 12, 25, 10, 20, 0),
         {"|%S| vs |3099| digits left over"}},
        // A field of any length beyond int is out of range, not wrapped into it.
        {"any-length day beyond int",
         "%d.%n.%Y",
         "4294967301.12.2009",
         "%H:%M",
         "10:20",
         0,
         0,
         {"day count < 0 or > 31", "day count undefined"}},
        {"any-length month beyond int",
         "%d.%n.%Y",
         "25.4294967300.2009",
         "%H:%M",
         "10:20",
         0,
         0,
         {"month count < 0 or > 23", "month count undefined"}},
        {"any-length hour beyond int",
         "%D.%N.%Y",
         "25.12.2009",
         "%h:%m",
         "4294967306:20",
         0,
         utc(2009, 12, 25, 0, 0, 0),
         {"hour count < 0 or > 23", "hour count undefined", "minutes count undefined"}},
        {"any-length second beyond int",
         "%D.%N.%Y",
         "25.12.2009",
         "%H:%m:%s",
         "10:20:4294967300",
         1,
         utc(2009, 12, 25, 10, 20, 0),
         {"seconds count < 0 or > 61"}},
    };
    // In "short fixed field", "5" is matched against "%D", which needs two characters: the walk
    // stops, the day stays unset, and result keeps the current time. In "filler in a fixed clock
    // field", "--" reads as -1 for the hour, so the minutes are never reached.
    for (const auto& c : cases) {
        WYN::LogCapture log;
        const time_t before = std::time(nullptr);
        // No case expects this value, so a result left unwritten would fail the check.
        time_t result = 12345;
        EXPECT_EQ(
            feedcollect::parse_date_time(c.date_format, c.date, c.time_format, c.time, result),
            c.ok)
            << c.name;
        if (c.expected != 0) {
            EXPECT_EQ(result, c.expected) << c.name;
        } else {
            EXPECT_GE(result, before) << c.name << ": the current time";
            EXPECT_LE(result, std::time(nullptr)) << c.name;
        }
        // Each listed message must be present; others may appear as well.
        for (const std::string& m : c.messages) EXPECT_TRUE(logged(log, m)) << c.name << ": " << m;
    }
}

// Failures keep -7 because parse_duration then leaves seconds unwritten. "24:00:00" and "00:60:00"
// exceed the limits of 23 and 59, while "00:00:61" is exactly the seconds limit.
TEST_F(SourceParser, ParseDurationAddsTheGivenParts) {
    const struct {
        std::string format, text;
        int ok, seconds;
    } cases[] = {
        {"%H:%M:%S", "01:02:03", 1, 3723},
        {"%H:%M:%S", "24:00:00", 0, -7},
        {"%H:%M:%S", "00:60:00", 0, -7},
        {"%H:%M:%S", "00:00:61", 1, 61},
        {"%M:%S", "1:02", 0, -7},
        {"%m:%s", "2:5", 1, 125},
        {"%s", "125", 0, -7},  // 125 is above the limit of 61
        {"%s", "59", 1, 59},
        {"%M min", "05 min", 1, 300},
        {"%M min", "05 sec", 0, -7},
        {"%H:%M", "01:02:03", 0, -7},
        {"", "01:02:03", 0, -7},
        {"%H:%M:%S", "00:-1:61", 0, -7},
        {"%H %M %S", "-- -- 05", 0, -7},  // fixed-width fields hold digits only
        {"%H %M %S", "00 00 05", 1, 5},
        {"%s", "4294967297", 0, -7},  // above 61, not wrapped to 1
        {"%h:%m:%s", "0:4294967296:0", 0, -7},
        // A fixed-width field takes its digits and no more.
        {"%h:%M:%S", "00:00:4294967297", 0, -7},
        {"%H:%M:%S", "00:011:05", 0, -7},
        {"%H%M%S", "010203", 1, 3723},
        {"%H%M%S", "0102031", 0, -7},
        {"%M%s", "0512", 1, 312},  // a field of any length takes the rest
    };
    // "00:-1:61" splits ":-" as one token, which differs from ":" and fails as a literal.
    // "00:011:05" reads 01 as the minutes and then fails on the digit after it. "%M:%S" on "1:02"
    // fails because "%M" needs two characters.
    for (const auto& c : cases) {
        int seconds = -7;
        EXPECT_EQ(feedcollect::parse_duration(c.format, c.text, seconds), c.ok)
            << c.format << " " << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.format << " " << c.text;
    }
}

// Hours, minutes, seconds and day are printed without zero padding. The weekday comes from
// localtime_r in the UTC zone set for the suite.
TEST_F(SourceParser, SetupTimeTextHasNoLeadingZeros) {
    EXPECT_EQ(feedcollect::format_setup_time(utc(2009, 1, 5, 9, 5, 3)),
              "9:5:3.000 UTC Mon Jan 5 2009");
    EXPECT_EQ(feedcollect::format_setup_time(utc(2009, 12, 25, 23, 59, 59)),
              "23:59:59.000 UTC Fri Dec 25 2009");
    EXPECT_EQ(feedcollect::format_setup_time(utc(9999, 12, 31, 23, 59, 0)),
              "23:59:0.000 UTC Fri Dec 31 9999");
}

// ---- pbx records with formats and column settings

TEST_F(SourceParser, PbxRecordUsesFormatsAndFallsBackWhenTheyFail) {
    // Columns 5 and 6 carry the time and the accounting code for both lines below.
    pbx_pos pos;
    pos.pbx_delimiter = ";";
    pos.pbx_time = 5;
    pos.pbx_accounting_code = 6;
    std::vector<TelRecord> records;
    {
        WYN::LogCapture log;
        // Both formats read, so the clock is known: the record gets the formatted time and a
        // level-6 message, and " acc " is trimmed.
        feedcollect::parse_pbx("100;200;00:01:05;s1;25.12.2009;10:20:30; acc ", records, pos,
                               "%D.%N.%Y", "%H:%M:%S", "%H:%M:%S");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].duration, 65);
        EXPECT_EQ(records[0].account_code, "acc");
        EXPECT_EQ(records[0].setup_time, "10:20:30.000 UTC Fri Dec 25 2009");
        EXPECT_TRUE(logged(log, "Time parsed: 10:20:30.000 UTC Fri Dec 25 2009"));
    }
    {
        // Unparsable duration falls back to its leading number; unparsable date: the record is
        // still made, with the time built from what was parsed, and the level-3 line.
        WYN::LogCapture log;
        // "24:00:00" exceeds the hour limit of 23, so the duration is 24. "x" is too short for
        // "%H", so the hour stays unset and midnight of 25 Dec 2009 is sent. The empty seventh
        // field gives an empty accounting code.
        feedcollect::parse_pbx("100;200;24:00:00;s2;20091225;x;", records, pos, "%Y%N%D", "%H",
                               "%H:%M:%S");
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].duration, 24);
        EXPECT_EQ(records[1].account_code, "");
        EXPECT_EQ(records[1].setup_time, "0:0:0.000 UTC Fri Dec 25 2009");
        bool level3 = false;
        for (const std::string& line : log.lines()) {
            level3 |=
                line.rfind(" ERROR : ", 0) == 0 &&
                line.find("UNIF: Unable to parse time with specified format") != std::string::npos;
        }
        EXPECT_TRUE(level3);
    }
}

// The date column 7 lies beyond the five fields and becomes 4, and the time column 6 becomes -1.
// The accounting column 9 stays as it is and only reads as empty.
TEST_F(SourceParser, PbxColumnsBeyondTheLineMoveForTheRestOfTheRun) {
    pbx_pos pos;
    pos.pbx_date_time = 7;
    pos.pbx_time = 6;
    pos.pbx_accounting_code = 9;
    std::vector<TelRecord> records;
    feedcollect::parse_pbx("1 2 3 s 2009-12-25", records, pos, "", "", "");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(pos.pbx_date_time, 4);
    EXPECT_EQ(pos.pbx_time, -1);
    EXPECT_EQ(records[0].setup_time, "2009-12-25");
    EXPECT_EQ(records[0].account_code, "");
    // A later, longer line keeps the moved columns.
    feedcollect::parse_pbx("1 2 3 s 2009-12-26 x 10:20 y", records, pos, "", "", "");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(pos.pbx_date_time, 4);
    EXPECT_EQ(pos.pbx_time, -1);
    EXPECT_EQ(records[1].setup_time, "2009-12-26");
}

// Column -3 and column 9 both read as empty, and the empty duration reads as 0 by its leading
// number.
TEST_F(SourceParser, PbxColumnsMissingOrNegativeReadAsEmpty) {
    pbx_pos pos;
    pos.pbx_called_sid = -3;
    pos.pbx_duration = 9;
    std::vector<TelRecord> records;
    EXPECT_EQ(feedcollect::parse_pbx("100 200 65 s1 2009-12-25", records, pos, "", "", ""), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].calling, "100");
    EXPECT_EQ(records[0].called, "");
    EXPECT_EQ(records[0].session_id, "s1");
    EXPECT_EQ(records[0].setup_time, "2009-12-25");
    EXPECT_EQ(records[0].duration, 0);
}

// The refusal comes before any date parsing, so the date format given is never used. In "three
// fields", the date column 7 is moved to 4, but the session id is checked first and is the one
// reported.
TEST_F(SourceParser, PbxLineWithoutItsSessionIdOrDateColumnIsRefused) {
    const struct {
        const char* name;
        const char* line;
        int session_column;
        int date_column;
        const char* message;
    } cases[] = {
        {"session-id column beyond the line", "100 200 65 s1 2009-12-25", 40, 4,
         "Line refused: it has no session-id column <40> (5 fields)"},
        {"negative session-id column", "100 200 65 s1 2009-12-25", -1, 4,
         "Line refused: it has no session-id column <-1> (5 fields)"},
        {"no date column even after the fall-back to 4", "100 200 65 s1", 3, 4,
         "Line refused: it has no date column <4> (4 fields)"},
        {"three fields", "100 200 65", 3, 7,
         "Line refused: it has no session-id column <3> (3 fields)"},
    };
    for (const auto& c : cases) {
        WYN::LogCapture log;
        pbx_pos pos;
        pos.pbx_session_id = c.session_column;
        pos.pbx_date_time = c.date_column;
        std::vector<TelRecord> records;
        EXPECT_EQ(feedcollect::parse_pbx(c.line, records, pos, "%D.%N.%Y", "", ""), 1) << c.name;
        EXPECT_TRUE(records.empty()) << c.name;
        bool level3 = false;
        for (const std::string& line : log.lines())
            level3 |= line.rfind(" ERROR : ", 0) == 0 && line.find(c.message) != std::string::npos;
        EXPECT_TRUE(level3) << c.name << "\n" << log.text();
    }
}

// The test expects rows split on runs of blanks and tabs, with an empty line giving an empty row.
// A file that cannot be opened returns 1 and prints "nothing to read ... " to standard output.
TEST_F(SourceParser, TableFileReadsWhitespaceSeparatedRows) {
    char path[] = "/tmp/wyn_table_XXXXXX";
    // mkstemp makes and opens a unique file from the XXXXXX pattern. The descriptor is closed at
    // once and the file is rewritten through ofstream.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "a  b\tc\n\n1 2\n";
    TableFile table(path);
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(table.read_rows(rows), 0);
    // The file is removed before the rows are compared, so a failed expectation leaves no file
    // behind.
    unlink(path);
    const std::vector<std::vector<std::string>> expected = {{"a", "b", "c"}, {}, {"1", "2"}};
    EXPECT_EQ(rows, expected);
    TableFile missing("/nonexistent/table");
    // CaptureStdout collects what read_rows prints for the missing file.
    testing::internal::CaptureStdout();
    EXPECT_EQ(missing.read_rows(rows), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "nothing to read ... \n");
}

}  // namespace
