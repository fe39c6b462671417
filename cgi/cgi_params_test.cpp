/*
 * Table-driven tests of url_decode, of splitting and decoding query text into CgiParams, of set
 * and get_int, and of the four text checks. Each case runs in a loop, with its input streamed into
 * the failure message.
 */
#include "cgi/cgi_params.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace WYN {
namespace {

TEST(UrlDecodeTest, Cases) {
    // The cases cover the "+" rule, hex digits in either case, escapes cut short at the end or
    // holding bad digits, a decoded NUL that ends the text with result 0, and the empty text.
    const struct {
        std::string in;
        std::string out;
        int result;
    } cases[] = {
        {"a+b%41%4a", "a bAJ", 0},
        {"100%", "100", 1},
        {"100%4", "100", 1},
        {"%zz1", "", 1},
        {std::string("x%00y"), "x", 0},
        {"%e2%82%AC", "\xe2\x82\xac", 0},
        {"plain", "plain", 0},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(url_decode(s), c.result) << c.in;
        EXPECT_EQ(s, c.out) << c.in;
    }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// In the first query, the empty piece between "&&" and the "=c" piece are skipped, d gets an empty
// value, e keeps its second "=", and the later a wins. "n%61me" is found only under its decoded
// name.
TEST(CgiParamsTest, ParseSplitsBeforeDecoding) {
    const struct {
        const char* query;
        Pairs present;
        std::vector<std::string> absent;
    } cases[] = {
        {"a=1&&b=&=c&d&e=2=3&a=9", {{"a", "9"}, {"b", ""}, {"d", ""}, {"e", "2=3"}}, {""}},
        {"v=a%26b%3Dc", {{"v", "a&b=c"}}, {"b"}},
        {"password=p%26cmd%3Dclose&cmd=login", {{"password", "p&cmd=close"}, {"cmd", "login"}}, {}},
        {"n%61me=x+y", {{"name", "x y"}}, {"n%61me"}},
        {"k=bad%zz&next=1", {{"k", "bad"}, {"next", "1"}}, {}},
        {"%3D=z", {{"=", "z"}}, {}},
        {"", {}, {"", "a"}},
    };
    for (const auto& c : cases) {
        CgiParams params(c.query);
        for (const auto& [name, value] : c.present) {
            // The seeded texts show that get overwrites out on a hit and leaves it alone on a
            // miss.
            std::string out = "stale";
            EXPECT_TRUE(params.get(name.c_str(), out)) << c.query << " " << name;
            EXPECT_EQ(out, value) << c.query << " " << name;
        }
        for (const std::string& name : c.absent) {
            std::string out = "kept";
            EXPECT_FALSE(params.get(name.c_str(), out)) << c.query << " " << name;
            EXPECT_EQ(out, "kept");
        }
    }
}

TEST(CgiParamsTest, SetReplaces) {
    CgiParams params("a=1");
    EXPECT_EQ(params.set("a", "2"), 0);
    EXPECT_EQ(params.set("b", "3"), 0);
    std::string out;
    params.get("a", out);
    EXPECT_EQ(out, "2");
    params.get("b", out);
    EXPECT_EQ(out, "3");
}

// An absent or empty n passes and keeps 77, and "010" is octal 8. "-5" and "0x10" fail the digit
// check before strtol is reached, and 2147483648 is past INT_MAX.
TEST(CgiParamsTest, GetInt) {
    const struct {
        const char* query;
        bool ok;
        int value;  // out after the call, starting from 77
    } cases[] = {
        {"n=010", true, 8},
        {"n=42", true, 42},
        {"n=12a", false, 77},
        {"other=1", true, 77},
        {"n=", true, 77},
        {"n=-5", false, 77},
        {"n=0x10", false, 77},
        {"n=2147483647", true, 2147483647},
        {"n=2147483648", false, 77},
        {"n=99999999999999999999", false, 77},
    };
    for (const auto& c : cases) {
        CgiParams params(c.query);
        int out = 77;
        EXPECT_EQ(params.get_int("n", out), c.ok) << c.query;
        EXPECT_EQ(out, c.value) << c.query;
    }
}

// Every check accepts the empty text. Bytes of 128 and up pass only is_plain_text; a space fails
// is_identifier, and a tab also fails is_plain_text.
TEST(TextChecksTest, Table) {
    const struct {
        const char* text;
        bool identifier, digits, plain, ipv4;
    } cases[] = {
        {"", true, true, true, true},
        {"user_info-2", true, false, true, false},
        {"0123", true, true, true, true},  // inet_aton takes a bare number
        {"10.0.0.5", false, false, true, true},
        {"10.0.0.256", false, false, true, false},
        {"it's", false, false, false, false},
        {"say \"hi\"", false, false, false, false},
        {"tab\there", false, false, false, false},
        {"\xd0\xb0\xd0\xb1", false, false, true, false},
        {"a b", false, false, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_identifier(c.text), c.identifier) << c.text;
        EXPECT_EQ(is_digits(c.text), c.digits) << c.text;
        EXPECT_EQ(is_plain_text(c.text), c.plain) << c.text;
        EXPECT_EQ(is_ipv4(c.text), c.ipv4) << c.text;
    }
}

}  // namespace
}  // namespace WYN
