/*
 * Checks that aaa_Login::accept_login_type reads attribute 1 of an accept only when it holds
 * exactly four bytes, as a big-endian signed value, so that four 0xff-ended bytes give -2, and
 * that any other length or no attribute gives false.
 */
#include "cgi/webgate/aaa_login.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "dexo/rpc2_packet.h"

namespace WYN {
namespace {

TEST(AaaLoginTest, AcceptLoginTypeNeedsFourBytes) {
    const struct {
        const char* what;
        std::vector<uint8_t> attr;  // empty: no attribute 1
        bool ok;
        int kind;
    } cases[] = {
        {"kind 2", {0, 0, 0, 2}, true, 2},
        {"kind 1", {0, 0, 0, 1}, true, 1},
        {"big-endian", {0x01, 0x02, 0x03, 0x04}, true, 0x01020304},
        {"negative", {0xff, 0xff, 0xff, 0xfe}, true, -2},
        {"three bytes", {0, 0, 2}, false, 77},
        {"five bytes", {0, 0, 0, 0, 2}, false, 77},
        {"absent", {}, false, 77},
    };
    for (const auto& c : cases) {
        RPC2Packet accept;
        accept.set_code(rc_access_accept);
        if (!c.attr.empty()) {
            ASSERT_EQ(accept.put(attr_login_type, c.attr.data(), c.attr.size()), 0);
        }
        // kind starts at 77, so a false result must leave it unchanged, as each refusing case
        // expects.
        int kind = 77;
        EXPECT_EQ(aaa_Login::accept_login_type(accept, kind), c.ok) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
    }
}

}  // namespace
}  // namespace WYN
