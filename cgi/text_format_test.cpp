/*
 * Tests the text helpers against fixed inputs with exact expected outputs. It covers printf-style
 * and default number formatting, and cutting text at an embedded NUL. It compares atoi-style
 * reading with checked readers that return errno codes, and covers percent-encoding and dotted
 * IPv4 text.
 */
#include "cgi/text_format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <string>

namespace WYN {
namespace {

TEST(TextFormat, NumbersComeWhole) {
    EXPECT_EQ(format_double("%.2f", 12.345), "12.35");
    // "%2f" sets a field width of 2, not a precision, so the default six decimals apply and the
    // text runs past the width.
    EXPECT_EQ(format_double("%2f", 1.5), "1.500000");
    EXPECT_EQ(format_double("%.4f", -0.00005), "-0.0001");
    // The largest double prints 309 digits before the point; none may be cut.
    std::string big = format_double("%.2f", DBL_MAX);
    // 309 integer digits, the point and two decimals make 312 characters.
    EXPECT_EQ(big.size(), 312u);
    EXPECT_EQ(big.substr(0, 6), "179769");
    EXPECT_EQ(big.substr(big.size() - 3), ".00");
    // INT_MIN and LLONG_MIN have magnitudes their own types cannot hold, so these cases check the
    // edge values print whole.
    EXPECT_EQ(format_int(INT_MIN), "-2147483648");
    EXPECT_EQ(format_int64(LLONG_MIN), "-9223372036854775808");
}

TEST(TextFormat, DefaultDoubleHasSixSignificantDigits) {
    EXPECT_EQ(format_default(0.5), "0.5");
    // 1234567 needs seven significant digits; with six it rounds to 1.23457 and takes exponent
    // form, while 100 prints with no point or trailing zeros.
    EXPECT_EQ(format_default(1234567.0), "1.23457e+06");
    EXPECT_EQ(format_default(100.0), "100");
}

TEST(TextFormat, ReportTextsEndAtNulAndRequestNumbersReadAsAtoi) {
    // The string is built with an explicit length of 5 so the NUL is inside it; only "ab" comes
    // before it.
    EXPECT_EQ(c_text(std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(format_labelled(std::string("NUL\0hid", 7), -3), "NUL (-3)");
    // An empty label still keeps the space before the parenthesis.
    EXPECT_EQ(format_labelled("", 0), " (0)");
    // "0x10" stops at 'x' and "010" reads as decimal 10; values past int wrap modulo 2^32, so 2^31
    // gives INT_MIN and 2^32+1 gives 1.
    const std::pair<const char*, int> numbers[] = {
        {"", 0}, {"abc", 0}, {"12x", 12}, {" \t-7", -7}, {"+5", 5}, {"0x10", 0}, {"010", 10},
        {"2147483648", INT_MIN}, {"4294967297", 1}};
    for (const auto& n : numbers) {
        EXPECT_EQ(text_to_int(n.first), n.second) << n.first;
    }
}

TEST(TextFormat, CheckedTextToIntRefusesNoDigitsAndWhatIntCannotHold) {
    struct Case {
        const char* text;
        int rc;
        int value;
    } cases[] = {
        {"5002", 0, 5002},           {" -7x", 0, -7},
        {"2147483647", 0, INT_MAX},  {"-2147483648", 0, INT_MIN},
        {"2147483648", ERANGE, 0},   {"-2147483649", ERANGE, 0},
        {"4294972297", ERANGE, 0},   {"99999999999999999999", ERANGE, 0},
        {"", EINVAL, 0},             {"x", EINVAL, 0},
        {"-", EINVAL, 0},            {" ", EINVAL, 0},
    };
    for (const Case& c : cases) {
        // Starting at 99 shows that each failing call sets the value to 0 rather than leaving it
        // untouched.
        int value = 99;
        // "4294972297" is 2^32+5001, which wrapping would turn into 5001; the checked reader
        // refuses it.
        EXPECT_EQ(checked_text_to_int(c.text, value), c.rc) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(TextFormat, CheckedTextToTimeRefusesWhatTheCoresTimesCannotHold) {
    struct Case {
        const char* text;
        int rc;
        time_t t;
    } cases[] = {
        {"", 0, 0},
        {"abc", 0, 0},
        {"-0", 0, 0},
        {" 1700000000x", 0, 1700000000},
        {"2147483647", 0, 2147483647},
        {"2147483648", ERANGE, 0},
        {"4294967396", ERANGE, 0},   // 100 when cut to 32 bits
        {"99999999999", ERANGE, 0},  // 1215752191 when cut
        {"-5", ERANGE, 0},
        {"-2147483649", ERANGE, 0},
    };
    for (const Case& c : cases) {
        // Here empty and non-numeric text give 0 with rc 0, unlike checked_text_to_int, and any
        // negative time is ERANGE.
        time_t t = 99;
        EXPECT_EQ(checked_text_to_time(c.text, t), c.rc) << c.text;
        EXPECT_EQ(t, c.t) << c.text;
    }
}

TEST(TextFormat, PercentEncodeLeavesOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("a&b c"), "a%26b%20c");
    EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(percent_encode("#%+=/?\r\n"), "%23%25%2B%3D%2F%3F%0D%0A");
    // The length 2 keeps the leading NUL byte; both bytes come out as uppercase hex.
    EXPECT_EQ(percent_encode(std::string("\x00\xff", 2)), "%00%FF");
    // Every separator of a whole URL is encoded, so it can travel as one parameter value.
    EXPECT_EQ(percent_encode("http://h/p?a=1&skey=x"), "http%3A%2F%2Fh%2Fp%3Fa%3D1%26skey%3Dx");
}

TEST(TextFormat, Ipv4TextHasTheMostSignificantByteFirst) {
    // The high byte 0x0A comes first as 10.
    EXPECT_EQ(format_ipv4(0x0A000001), "10.0.0.1");
    EXPECT_EQ(format_ipv4(static_cast<int>(0xC0A80AFEu)), "192.168.10.254");
    EXPECT_EQ(format_ipv4(0), "0.0.0.0");
    // -1 has every bit set, so each byte is 255.
    EXPECT_EQ(format_ipv4(-1), "255.255.255.255");
}

}  // namespace
}  // namespace WYN
