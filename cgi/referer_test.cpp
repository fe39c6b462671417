// The referer check of the card logins, and the encoding of the values they put into URLs.
#include "cgi/referer.h"

#include <gtest/gtest.h>

#include "cgi/text_format.h"

namespace WYN {
namespace {

TEST(RefererTest, OnlyAbsoluteHttpUrlsWithAHostAndNoUserInfoCount) {
    const struct {
        std::string url;
        bool usable;
    } cases[] = {
        {"http://portal.example/", true},
        {"https://portal.example", true},
        {"http://10.0.0.1:8080/a?b=1&c=2#top", true},
        {"http://h/path/with@sign", true},
        {"http://h?x=a@b", true},
        {"", false},
        {"javascript:alert(1)", false},
        {"JavaScript://h/%0aalert(1)", false},
        {"data:text/html,x", false},
        {"//portal.example/", false},
        {"/webgate?cmd=login", false},
        {"ftp://h/", false},
        {"HTTP://h/", false},
        {"http://", false},
        {"http:///path", false},
        {"http://:80/", false},
        {"http://user@evil.example/", false},
        {"http://user:pw@evil.example/", false},
        {"http://good.example\\@evil.example/", false},
        {"http://h/\r\nX-Injected: yes", false},
        {"http://h/\nx", false},
        {std::string("http://h/\0x", 10), false},
        {"http://h/\x7f", false},
        {"http://h/\tx", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_usable_referer(c.url), c.usable) << c.url;
        EXPECT_EQ(usable_referer(c.url), c.usable ? c.url : std::string()) << c.url;
    }
}

TEST(RefererTest, AUrlOfACardLoginCountsAsEmpty) {
    // Going back to a card login would log in again, and again.
    const struct {
        std::string url;
        bool usable;
    } cases[] = {
        {"http://h/webgate?cmd=card_login&login=card1", false},
        {"http://h/webgate?login=1&cmd=card_login_pin", false},
        {"https://h?cmd=card%5Flogin#top", false},
        {"http://h/webgate?cmd=login&cmd=card_login", false},
        // The command webgate would run is the last one.
        {"http://h/webgate?cmd=card_login&cmd=login", true},
        {"http://h/webgate?cmd=login&login=card1", true},
        {"http://h/webgate?cmd=card_login_x", true},
        {"http://h/webgate?xcmd=card_login", true},
        {"http://h/webgate#?cmd=card_login", true},
        {"http://h/webgate?a=1#cmd=card_login", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_usable_referer(c.url), c.usable) << c.url;
    }
}

TEST(RefererTest, UrlValuesAreEncodedWholeSoTheyCannotAddParameters) {
    // A referer holding "&skey=" must reach cardwatch as one value, not replace its key.
    EXPECT_EQ(percent_encode("http://h/p?a=1&skey=0123456789abcdef0123456789abcdef#f"),
              "http%3A%2F%2Fh%2Fp%3Fa%3D1%26skey%3D0123456789abcdef0123456789abcdef%23f");
    EXPECT_EQ(percent_encode("00000 1+2"), "00000%201%2B2");
}

}  // namespace
}  // namespace WYN
