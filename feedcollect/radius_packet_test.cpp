// RADIUS packet codec: wire layout, authenticators, hiding and salt encryption, unpacking of
// short and malformed bytes; and the packed bytes checked against FreeRADIUS (radclient's
// encoding of the same attributes, and the server's decoding into its detail file).
#include "feedcollect/radius_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "feedcollect/testing/radius_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Radius::RadiusPacket;

// Returns the text's characters as bytes, with no terminating NUL, so appending bytes_of("s3cret")
// to a packet gives MD5 exactly the packet followed by the six secret bytes.
Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Returns the 16-byte MD5 of data in one EVP_Digest call; the reported length is not needed
// because MD5 always yields 16 bytes.
Bytes md5(const Bytes& data) {
    Bytes out(16);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_md5(), nullptr);
    return out;
}

// Takes a by value so the caller's vector is left as it was, and returns a followed by b.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Turns each pair of hex digits into one byte, so "9294" gives 0x92, 0x94; a trailing odd digit is
// dropped by the i + 1 < size bound.
Bytes hex_bytes(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Returns a 20-byte wire header with the length big-endian in bytes 2 and 3 and an all-zero
// authenticator; length 27 gives out[2] = 0 and out[3] = 27.
Bytes header(uint8_t code, uint8_t id, uint16_t length) {
    Bytes out(20, 0);
    out[0] = code;
    out[1] = id;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return out;
}

// The Start and Stop of one call record as the collector builds them.
void fill_call(RadiusPacket& p, bool stop, const std::string& session) {
    p.set_code(4);
    p.add_string(0, 1, "acc1");
    p.add_int(0, 5, 0);
    p.add_string(0, 30, "200");
    p.add_string(0, 31, "100");
    p.add_string(0, 32, "feedcollect");
    // A Stop carries status value 2 and a Start 1, which attribute_lines writes as "Stop" and
    // "Start".
    p.add_int(0, 40, stop ? 2 : 1);
    p.add_string(0, 44, session);
    // Only a Stop carries the session time; the detail check at the end of the server test relies
    // on the Start lacking it.
    if (stop)
        p.add_int(0, 46, 65);
    // Vendor 9 attributes are packed inside a vendor-specific wrapper, so each costs six bytes
    // more than the same value under vendor 0.
    p.add_string(9, 24, session);
    p.add_string(9, 25, "h323-setup-time=*9:5:3.000 UTC Mon Jan 5 2009");
}

// ---- layout

TEST(RadiusPacket, PacksAttributesInKeyOrderWhateverTheOrderAdded) {
    RadiusPacket p;
    p.set_code(4);
    p.header().identifier = 9;
    // Added out of key order on purpose; the attributes are kept in a map keyed by (vendor, type),
    // so every vendor 0 attribute is packed before the vendor 9 one.
    p.add_string(0, 44, "s");
    p.add_string(9, 24, "c");
    p.add_string(0, 1, "u");
    p.add_int(0, 5, 1);
    ASSERT_EQ(p.pack(), 0);
    // 41 = 20 header + 3 (type 1, "u") + 6 (type 5, a four-byte integer) + 3 (type 44, "s") + 9
    // (type 26 wrapper: type, length, four vendor bytes, then inner type 24, length 3, 'c').
    Bytes expected = header(4, 9, 20 + 3 + 6 + 3 + 9);
    const Bytes attrs = {1, 3, 'u', 5, 6, 0, 0, 0, 1, 44, 3, 's', 26, 9, 0, 0, 0, 9, 24, 3, 'c'};
    expected = cat(expected, attrs);
    EXPECT_EQ(p.raw(), expected);
    // pack also writes the length it computed back into the header.
    EXPECT_EQ(p.header().length, expected.size());
}

TEST(RadiusPacket, RepeatedKeyPacksValuesInOrderAndDumpNumbersThem) {
    RadiusPacket p;
    p.set_code(4);
    p.header().identifier = 3;
    p.add_string(0, 18, "a");
    p.add_string(0, 18, "bc");
    ASSERT_EQ(p.pack(), 0);
    // 27 = 20 + 3 + 4: the two values of one key are packed one after the other, in the order they
    // were added.
    EXPECT_EQ(p.raw(), cat(header(4, 3, 27), {18, 3, 'a', 18, 4, 'b', 'c'}));
    std::ostringstream dump;
    dump << p;
    // Each value is printed in hex ('a' as 61) and numbered by its place within its key, starting
    // at 1.
    EXPECT_EQ(dump.str(),
              "RPacket:\nCode: 4; ID: 3\n<Vendor: 0; Attr: 18>[1]: 61\n"
              "<Vendor: 0(0); Attr: 18>[2]: 6263\n");
}

// 253 and 247 are the largest values that fit a standard and a vendor-specific attribute; one byte
// more gives 22, as does a type above 255 with or without a vendor, while an empty value is
// accepted.
TEST(RadiusPacket, AddRefusesWhatDoesNotFitTheWire) {
    const struct {
        uint32_t vendor, type;
        size_t length;
        int rc;
    } cases[] = {
        {0, 1, 253, 0},  {0, 1, 254, 22}, {9, 24, 247, 0}, {9, 24, 248, 22},
        {0, 256, 1, 22}, {9, 256, 1, 22}, {0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        RadiusPacket p;
        const Bytes value(c.length, 'x');
        EXPECT_EQ(p.add_attribute(c.vendor, c.type, value.data(), value.size()), c.rc)
            << c.vendor << "/" << c.type << " " << c.length;
        // A refused add leaves nothing stored under the key.
        EXPECT_EQ(p.has_attribute(c.vendor, c.type), c.rc == 0);
    }
    // Seventeen full attributes would make a packet of 4355 bytes.
    RadiusPacket big;
    const Bytes value(253, 'x');
    // Each add succeeds because a single value fits; only packing sees that the whole packet is
    // too large.
    for (int i = 0; i < 17; ++i) ASSERT_EQ(big.add_attribute(0, 18, value.data(), value.size()), 0);
    EXPECT_EQ(big.pack(), 74);
    Bytes out;
    // pack_to refuses the oversized packet too, here without a secret.
    EXPECT_EQ(big.pack_to(nullptr, out), 74);
}

TEST(RadiusPacket, ValueAccessors) {
    RadiusPacket p;
    p.add_int(0, 46, 65);
    p.add_string(9, 25, "h323-setup-time=*9:5:3.000 UTC");
    p.add_string(0, 44, "no equals");
    p.add_string(0, 18, "one");
    p.add_string(0, 18, "two");
    uint32_t n = 0;
    EXPECT_EQ(p.get_int(0, 46, n), 0);
    EXPECT_EQ(n, 65u);
    // A text value is not read as an integer and gives 22, while a key with no values gives 2.
    EXPECT_EQ(p.get_int(0, 44, n), 22);
    EXPECT_EQ(p.get_int(0, 99, n), 2);
    // Only what follows the first "=" is returned; a value without "=" comes back whole.
    EXPECT_EQ(p.get_value_text(9, 25), "*9:5:3.000 UTC");
    EXPECT_EQ(p.get_value_text(0, 44), "no equals");
    EXPECT_EQ(p.get_value_text(0, 99), "");
    Bytes v;
    EXPECT_EQ(p.get_bytes(0, 18, v), 0);
    EXPECT_EQ(v, bytes_of("one"));
    // next_value moves the key's read position on, so get_bytes now returns the second value.
    p.next_value(0, 18);
    EXPECT_EQ(p.get_bytes(0, 18, v), 0);
    EXPECT_EQ(v, bytes_of("two"));
    EXPECT_TRUE(p.has_attribute(0, 18));
    p.next_value(0, 18);
    p.next_value(0, 18);
    // Past the last value the key reads as absent: has_attribute is false and get_bytes returns 2,
    // though both values are still stored.
    EXPECT_FALSE(p.has_attribute(0, 18));
    EXPECT_EQ(p.get_bytes(0, 18, v), 2);
    std::vector<Radius::RadiusAttributeEntry> entries;
    // list_attributes ignores read positions and reports every value in key order: (0,18) "one",
    // (0,18) "two", (0,44), (0,46), then (9,25).
    p.list_attributes(entries);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].type, 18u);
    EXPECT_EQ(entries[1].value, bytes_of("two"));
    EXPECT_EQ(entries[4].vendor, 9u);
    // Only integer values carry a number; a text value keeps -1.
    EXPECT_EQ(entries[4].number, -1);
}

// ---- unpacking

TEST(RadiusPacket, UnpackRefusesShortAndMalformedBytes) {
    const struct {
        const char* name;
        Bytes bytes;
        int rc;
        size_t attributes;
    } cases[] = {
        {"bare header", header(5, 1, 20), 0, 0},
        {"19 bytes", Bytes(19, 0), 22, 0},
        {"4097 bytes", cat(header(5, 1, 20), Bytes(4077, 0)), 22, 0},
        {"length above byte count", cat(header(5, 1, 100), Bytes(40, 0)), 22, 0},
        {"length below header", header(5, 1, 19), 22, 0},
        {"length zero", header(5, 1, 0), 22, 0},
        {"attribute length 0", cat(header(5, 1, 24), {1, 0, 'a', 'b'}), 22, 0},
        {"attribute length 1", cat(header(5, 1, 24), {1, 1, 'a', 'b'}), 22, 0},
        {"attribute past packet", cat(header(5, 1, 24), {1, 5, 'a', 'b'}), 22, 0},
        {"lone type byte", cat(header(5, 1, 25), {1, 3, 'a', 1, 7}), 22, 0},
        // The type byte is the packet's last: its length byte would lie beyond the bytes.
        {"lone type byte at the end", cat(header(5, 1, 24), {1, 3, 'a', 1}), 22, 0},
        {"vendor attribute below 8", cat(header(5, 1, 27), {26, 7, 0, 0, 0, 9, 1}), 22, 0},
        {"empty value", cat(header(5, 1, 22), {18, 2}), 0, 1},
        {"bytes past length ignored", cat(header(5, 1, 23), {18, 3, 'a', 0xff, 0xff}), 0, 1},
        {"vendor attribute", cat(header(5, 1, 29), {26, 9, 0, 0, 0, 9, 24, 3, 'c'}), 0, 1},
    };
    // Each case names its bytes, the expected result and how many attributes the packet holds
    // after unpacking.
    for (const auto& c : cases) {
        // Exactly as long as its bytes, so that a read past them is seen by the sanitizer.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        RadiusPacket p;
        // The packet starts with an attribute of its own, so an attribute count of 0 after a
        // refused unpack shows the old one was dropped, and a count of 1 after an accepted one
        // shows it was replaced.
        p.add_string(0, 1, "old");
        // "4097 bytes" is refused on the byte count alone, though its header claims only 20;
        // "bytes past length ignored" is accepted because the header's 23 bounds the parse.
        EXPECT_EQ(p.unpack(exact.get(), c.bytes.size()), c.rc) << c.name;
        std::vector<Radius::RadiusAttributeEntry> entries;
        p.list_attributes(entries);
        EXPECT_EQ(entries.size(), c.attributes) << c.name;
    }
}

TEST(RadiusPacket, UnpackGivesBackWhatWasPacked) {
    RadiusPacket out;
    fill_call(out, true, "round-trip");
    // A non-default identifier, so the round trip shows it is decoded and not left at 0.
    out.header().identifier = 200;
    ASSERT_EQ(out.pack(), 0);
    RadiusPacket in;
    ASSERT_EQ(in.unpack(out.raw().data(), out.raw().size()), 0);
    EXPECT_EQ(in.header().code, 4);
    EXPECT_EQ(in.header().identifier, 200);
    // unpack sets the header length from the received bytes.
    EXPECT_EQ(in.header().length, out.raw().size());
    std::vector<Radius::RadiusAttributeEntry> a, b;
    out.list_attributes(a);
    in.list_attributes(b);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].vendor, b[i].vendor);
        EXPECT_EQ(a[i].type, b[i].type);
        EXPECT_EQ(a[i].value, b[i].value);
    }
    ASSERT_EQ(in.pack(), 0);
    // Repacking the decoded packet reproduces the same bytes, so unpack keeps every key, value and
    // value order.
    EXPECT_EQ(in.raw(), out.raw());
}

// ---- authenticators

TEST(RadiusPacket, AccountingAuthenticatorIsMd5OfPacketWithZeroAuthenticatorAndSecret) {
    RadiusPacket p;
    fill_call(p, false, "auth");
    p.header().identifier = 17;
    // A nonzero authenticator shows the Request Authenticator is computed over zeros, not over
    // what the packet holds.
    for (int i = 0; i < 16; ++i) p.authenticator()[i] = static_cast<uint8_t>(0xa0 + i);
    const Bytes kept(p.authenticator(), p.authenticator() + 16);
    Bytes packed;
    ASSERT_EQ(p.pack_accounting("s3cret", packed), 0);
    Bytes zeroed = packed;
    // Bytes 4 to 19 are the authenticator field.
    std::fill(zeroed.begin() + 4, zeroed.begin() + 20, 0);
    // The expected Request Authenticator is MD5(packet with zero authenticator, then the secret).
    const Bytes digest = md5(cat(zeroed, bytes_of("s3cret")));
    EXPECT_EQ(Bytes(packed.begin() + 4, packed.begin() + 20), digest);
    // pack_accounting writes its authenticator only into out; the packet's own is left unchanged.
    EXPECT_EQ(Bytes(p.authenticator(), p.authenticator() + 16), kept);
    EXPECT_EQ(p.pack_accounting("", packed), 22);
    // An empty and a null secret are refused alike.
    EXPECT_EQ(p.pack_accounting(nullptr, packed), 22);
    // Without a secret the authenticator goes out as the packet holds it.
    ASSERT_EQ(p.pack_to(nullptr, packed), 0);
    EXPECT_EQ(Bytes(packed.begin() + 4, packed.begin() + 20), kept);
}

TEST(RadiusPacket, MessageAuthenticatorIsHmacOfThePacketBuilt) {
    RadiusPacket p;
    fill_call(p, false, "ma");
    // Adds an empty Message-Authenticator for pack_accounting to fill.
    p.add_message_authenticator();
    // As sent, the packet holds a random authenticator: the HMAC must not cover it.
    ASSERT_EQ(RAND_bytes(p.authenticator(), 16), 1);
    Bytes packed;
    ASSERT_EQ(p.pack_accounting("s3cret", packed), 0);
    // Locate the Message-Authenticator and recompute it over the packet with it and the
    // Request Authenticator zeroed.
    size_t at = 20;
    while (at < packed.size() && packed[at] != 80) at += packed[at + 1];
    ASSERT_LT(at, packed.size());
    Bytes zeroed = packed;
    std::fill(zeroed.begin() + 4, zeroed.begin() + 20, 0);
    // Zeroes the 16-byte value, which starts after the attribute's type and length bytes.
    std::fill(zeroed.begin() + at + 2, zeroed.begin() + at + 18, 0);
    Bytes mac(16);
    unsigned int length = 0;
    // Key length 6 is the length of "s3cret".
    HMAC(EVP_md5(), "s3cret", 6, zeroed.data(), zeroed.size(), mac.data(), &length);
    EXPECT_EQ(Bytes(packed.begin() + at + 2, packed.begin() + at + 18), mac);
    // The Request Authenticator covers the filled Message-Authenticator.
    Bytes with_mac = packed;
    std::fill(with_mac.begin() + 4, with_mac.begin() + 20, 0);
    // This only holds if the Message-Authenticator is filled first and the Request Authenticator
    // is computed afterwards over the filled bytes.
    EXPECT_EQ(Bytes(packed.begin() + 4, packed.begin() + 20),
              md5(cat(with_mac, bytes_of("s3cret"))));

    // A received packet checks its own.
    RadiusPacket request;
    // pack_to with a secret fills the Message-Authenticator but leaves the packet's authenticator
    // unchanged, the form a received request would have.
    ASSERT_EQ(p.pack_to("s3cret", packed), 0);
    // Verification works on the raw form, so the bytes are installed with set_raw rather than
    // unpacked.
    request.set_raw(packed.data(), packed.size());
    EXPECT_EQ(request.verify_message_authenticator("s3cret"), 0);
    // A successful check leaves the raw bytes as they were.
    EXPECT_EQ(request.raw(), packed);
    EXPECT_EQ(request.verify_message_authenticator("other"), -1);
    // Byte 25 is the last byte of "acc1" in the first attribute (type 1, bytes 20 to 25), so the
    // HMAC no longer matches.
    packed[25] ^= 1;
    request.set_raw(packed.data(), packed.size());
    EXPECT_EQ(request.verify_message_authenticator("s3cret"), -1);
    RadiusPacket none;
    none.pack();
    none.set_raw(none.raw().data(), none.raw().size());
    // A packet without a Message-Authenticator fails the check.
    EXPECT_EQ(none.verify_message_authenticator("s3cret"), -1);
}

TEST(RadiusPacket, HmacMd5MatchesPublishedVectors) {
    const struct {
        Bytes key, data;
        std::string mac;
    } cases[] = {
        {Bytes(16, 0x0b), bytes_of("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
         "750c783e6ab0b503eaa86e310a5db738"},
        {Bytes(80, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    for (const auto& c : cases) {
        RadiusPacket p;
        // hmac_md5 digests the raw form, so each test's data is set as raw bytes.
        p.set_raw(c.data.data(), c.data.size());
        Bytes mac(16);
        // The third key is 80 bytes, longer than MD5's 64-byte block, so HMAC must hash the key
        // first.
        EXPECT_EQ(p.hmac_md5(c.key.data(), c.key.size(), mac.data()), 0);
        EXPECT_EQ(mac, hex_bytes(c.mac));
    }
}

TEST(RadiusPacket, ResponseAuthenticatorCheck) {
    const Bytes request_auth(16, 0x5a);
    // A bare reply header: code 5, identifier 7, length 20, no attributes.
    Bytes reply = header(5, 7, 20);
    const Bytes digest =
        md5(cat(cat(Bytes(reply.begin(), reply.begin() + 4), request_auth), bytes_of("s3cret")));
    std::copy(digest.begin(), digest.end(), reply.begin() + 4);
    RadiusPacket p;
    p.set_raw(reply.data(), reply.size());
    EXPECT_EQ(p.verify_response_authenticator(request_auth.data(), "s3cret"), 0);
    EXPECT_EQ(p.verify_response_authenticator(request_auth.data(), "wrong"), -1);
    const Bytes other_auth(16, 0x5b);
    // The same reply fails against a wrong secret or against another request's authenticator.
    EXPECT_EQ(p.verify_response_authenticator(other_auth.data(), "s3cret"), -1);
}

// ---- hiding

TEST(RadiusPacket, HideFollowsTheChainAndRevealGivesTheValueBack) {
    // 0 still hides to one block of zeros, 15/16/17 straddle a block boundary, and 240 is the
    // largest value accepted.
    const size_t lengths[] = {0, 1, 15, 16, 17, 100, 240};
    for (size_t length : lengths) {
        RadiusPacket p;
        for (int i = 0; i < 16; ++i) p.authenticator()[i] = static_cast<uint8_t>(i * 7);
        Bytes value(length);
        for (size_t i = 0; i < length; ++i) value[i] = static_cast<uint8_t>('a' + i % 26);
        p.add_attribute(0, 18, value.data(), value.size());
        ASSERT_EQ(p.hide("sec", 0, 18), 0) << length;
        Bytes hidden;
        p.get_bytes(0, 18, hidden);
        // The hidden value is padded to whole 16-byte blocks: 17 bytes give 2 blocks (32 bytes), 0
        // bytes give 1.
        const size_t blocks = length == 0 ? 1 : (length + 15) / 16;
        ASSERT_EQ(hidden.size(), blocks * 16) << length;
        // c1 = p1 xor MD5(secret, authenticator), ci = pi xor MD5(secret, c(i-1)).
        Bytes plain(blocks * 16, 0);
        std::copy(value.begin(), value.end(), plain.begin());
        // The chain starts from the packet's authenticator.
        Bytes previous(p.authenticator(), p.authenticator() + 16);
        for (size_t b = 0; b < blocks; ++b) {
            const Bytes key = md5(cat(bytes_of("sec"), previous));
            for (size_t k = 0; k < 16; ++k) {
                ASSERT_EQ(hidden[b * 16 + k], plain[b * 16 + k] ^ key[k]) << length;
            }
            // Each next key is taken from the previous hidden block, not from the plain text.
            previous.assign(hidden.begin() + b * 16, hidden.begin() + b * 16 + 16);
        }
        ASSERT_EQ(p.reveal("sec", 0, 18), 0);
        Bytes back;
        p.get_bytes(0, 18, back);
        EXPECT_EQ(back, value) << length;
    }
    RadiusPacket p;
    const Bytes too_long(241, 'x');
    p.add_attribute(0, 18, too_long.data(), too_long.size());
    // 241 bytes would pad to 256, above the 253 an attribute can hold, so hide refuses with 22.
    EXPECT_EQ(p.hide("sec", 0, 18), 22);
    // An empty secret counts as none and gives 22.
    EXPECT_EQ(p.hide("", 0, 18), 22);
    // A key with no value gives 2.
    EXPECT_EQ(p.hide("sec", 0, 19), 2);
    EXPECT_EQ(p.reveal("sec", 0, 18), 2);  // 241 bytes: not a multiple of 16
}

TEST(RadiusPacket, PlainUserPasswordIsNeverPacked) {
    RadiusPacket p;
    p.set_code(1);
    // Length 0 takes the password up to its NUL; the value is stored already hidden, as hidden()
    // shows.
    ASSERT_EQ(p.set_user_password("sec", "pass", 0), 0);
    EXPECT_EQ(p.hidden(), 1);
    EXPECT_EQ(p.pack(), 0);
    Bytes password;
    // Reading the password back leaves the stored value in plain form, so hidden() drops to 0 and
    // both packing forms refuse with 74.
    ASSERT_EQ(p.get_user_password("sec", password), 0);
    EXPECT_EQ(password, bytes_of("pass"));
    EXPECT_EQ(p.hidden(), 0);
    EXPECT_EQ(p.pack(), 74);
    Bytes out;
    EXPECT_EQ(p.pack_to("sec", out), 74);
    // Hiding the value again makes the packet packable.
    ASSERT_EQ(p.hide("sec", 0, 2), 0);
    EXPECT_EQ(p.pack(), 0);
    RadiusPacket plain;
    plain.add_string(0, 2, "pass");
    // A type 2 value added directly was never hidden, so pack refuses it.
    EXPECT_EQ(plain.pack(), 74);
}

TEST(RadiusPacket, SaltEncryptionDecryptsWithTheSecret) {
    const size_t lengths[] = {0, 15, 16, 32, 200};
    for (size_t length : lengths) {
        RadiusPacket p;
        for (int i = 0; i < 16; ++i) p.authenticator()[i] = static_cast<uint8_t>(200 - i);
        Bytes value(length, 0x42);
        // Vendor 311 type 16 is simply the key the test seals; any key present would do.
        p.add_attribute(311, 16, value.data(), value.size());
        ASSERT_EQ(p.salt_encrypt("sec", 311, 16), 0) << length;
        Bytes sealed;
        p.get_bytes(311, 16, sealed);
        // One length byte plus the value, rounded up to 16: 0→16, 15→16, 16→32, 32→48, 200→208;
        // two salt bytes precede it.
        const size_t padded = (1 + length + 15) / 16 * 16;
        ASSERT_EQ(sealed.size(), 2 + padded);
        EXPECT_EQ(sealed[0] & 0xf0, 0x80) << "top bit set, bits 4-6 clear";
        // The first key covers secret, authenticator and the two salt bytes; later keys chain on
        // the previous sealed block.
        Bytes previous = cat(Bytes(p.authenticator(), p.authenticator() + 16),
                             Bytes(sealed.begin(), sealed.begin() + 2));
        Bytes plain;
        for (size_t b = 0; b < padded / 16; ++b) {
            const Bytes key = md5(cat(bytes_of("sec"), previous));
            for (size_t k = 0; k < 16; ++k) plain.push_back(sealed[2 + b * 16 + k] ^ key[k]);
            previous.assign(sealed.begin() + 2 + b * 16, sealed.begin() + 2 + b * 16 + 16);
        }
        // The first decrypted byte is the value's length, followed by the value and zero padding.
        EXPECT_EQ(plain[0], length);
        EXPECT_EQ(Bytes(plain.begin() + 1, plain.begin() + 1 + length), value);
        EXPECT_EQ(Bytes(plain.begin() + 1 + length, plain.end()), Bytes(padded - 1 - length, 0));
    }
    RadiusPacket p;
    const Bytes value(240, 1);
    p.add_attribute(311, 16, value.data(), value.size());
    // 240 bytes pad to 256 and add 2 salt bytes: 258, above the 247 a vendor-specific attribute
    // can hold; 239 is the longest that fits.
    EXPECT_EQ(p.salt_encrypt("sec", 311, 16), 22);
    EXPECT_EQ(p.salt_encrypt(nullptr, 311, 16), 22);
    EXPECT_EQ(p.salt_encrypt("sec", 311, 17), 2);
}

// ---- against FreeRADIUS

class UdpEndpoint {
  public:
    // Binds loopback with port 0, so the system chooses a free port; getsockname then reads it
    // back.
    UdpEndpoint() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~UdpEndpoint() { close(fd_); }
    int port() const { return port_; }
    // host must be a dotted IPv4 address for inet_aton.
    void send_to(const Bytes& data, const std::string& host, int port) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_aton(host.c_str(), &to.sin_addr);
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The next datagram, or empty after wait_ms without one.
    Bytes receive(int wait_ms) {
        // Returns empty if no datagram arrives within wait_ms.
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1)
            return Bytes();
        // 4096 matches the largest packet size; a longer datagram would be cut short by recv.
        Bytes data(4096);
        const ssize_t n = recv(fd_, data.data(), data.size(), 0);
        // A failed recv yields an empty result rather than a negative size.
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The text form of what fill_call adds, one attribute per line in the same order, so the external
// client encodes the same content; h323-setup-time keeps its "h323-setup-time=" prefix because
// fill_call stores the whole string.
std::string attribute_lines(bool stop, const std::string& session) {
    std::ostringstream out;
    out << "User-Name = \"acc1\"\nNAS-Port = 0\nCalled-Station-Id = \"200\"\n"
        << "Calling-Station-Id = \"100\"\nNAS-Identifier = \"feedcollect\"\n"
        << "Acct-Status-Type = " << (stop ? "Stop" : "Start") << "\n"
        << "Acct-Session-Id = \"" << session << "\"\n";
    if (stop)
        out << "Acct-Session-Time = 65\n";
    out << "h323-conf-id = \"" << session << "\"\n"
        << "h323-setup-time = \"h323-setup-time=*9:5:3.000 UTC Mon Jan 5 2009\"\n";
    return out.str();
}

TEST(RadiusPacketPeer, StartAndStopBytesEqualRadclientsEncoding) {
    feedtest::RadiusPeer peer;
    // Skips the test when no peer server is available.
    REQUIRE_RADIUS_PEER(peer);
    for (const bool stop : {false, true}) {
        // radclient encodes the same attributes to a socket of ours that never answers.
        UdpEndpoint sink;
        // mkstemp replaces the X's to give a unique file for the attribute lines.
        char path[] = "/tmp/wyn_radclient_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        std::ofstream(path) << attribute_lines(stop, "radclient-encoding");
        const std::string command =
            "radclient -q -r 1 -t 1 127.0.0.1:" + std::to_string(sink.port()) + " acct " +
            peer.secret + " <" + path + " >/dev/null 2>&1";
        // The command's exit status is ignored; what counts is whether a datagram reaches the
        // sink.
        std::system(command.c_str());
        unlink(path);
        const Bytes theirs = sink.receive(5000);
        ASSERT_GE(theirs.size(), 20u) << "radclient sent nothing";

        RadiusPacket p;
        fill_call(p, stop, "radclient-encoding");
        // Copies the identifier the client chose so the headers can match.
        p.header().identifier = theirs[1];
        Bytes ours;
        // Both authenticators are derived from the bytes, so equal output requires identical
        // attribute order and encoding.
        ASSERT_EQ(p.pack_accounting(peer.secret.c_str(), ours), 0);
        EXPECT_EQ(ours, theirs) << (stop ? "Stop" : "Start");
    }
}

TEST(RadiusPacketPeer, ServerAcceptsStartAndStopWithMessageAuthenticator) {
    feedtest::RadiusPeer peer;
    REQUIRE_RADIUS_PEER(peer);
    // The process id makes the session unique, so detail entries from earlier runs are not
    // matched.
    const std::string session = "codec-" + std::to_string(getpid());
    UdpEndpoint client;
    uint8_t id = 40;
    for (const bool stop : {false, true}) {
        RadiusPacket p;
        fill_call(p, stop, session);
        p.add_message_authenticator();
        // The Start goes out as 41 and the Stop as 42.
        p.header().identifier = ++id;
        ASSERT_EQ(RAND_bytes(p.authenticator(), 16), 1);  // as feedcollect sends them
        Bytes request;
        ASSERT_EQ(p.pack_accounting(peer.secret.c_str(), request), 0);
        client.send_to(request, peer.host, peer.port);
        const Bytes reply = client.receive(5000);
        ASSERT_GE(reply.size(), 20u) << "no Accounting-Response";
        RadiusPacket answer;
        ASSERT_EQ(answer.unpack(reply.data(), reply.size()), 0);
        // verify_response_authenticator works on the raw form, so the reply bytes are set as raw
        // as well as unpacked.
        answer.set_raw(reply.data(), reply.size());
        EXPECT_EQ(answer.header().code, 5);
        EXPECT_EQ(answer.header().identifier, id);
        // request.data() + 4 is the Request Authenticator as sent, which the response's digest
        // covers.
        EXPECT_EQ(answer.verify_response_authenticator(request.data() + 4, peer.secret.c_str()), 0);
    }
    const auto entries = feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", session);
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.at("User-Name"), "acc1");
        EXPECT_EQ(e.at("NAS-Port"), "0");
        EXPECT_EQ(e.at("Called-Station-Id"), "200");
        EXPECT_EQ(e.at("Calling-Station-Id"), "100");
        EXPECT_EQ(e.at("NAS-Identifier"), "feedcollect");
        EXPECT_EQ(e.at("h323-conf-id"), session);
        EXPECT_EQ(e.at("h323-setup-time"), "h323-setup-time=*9:5:3.000 UTC Mon Jan 5 2009");
    }
    // The detail entries come back in send order: Start, then Stop.
    EXPECT_EQ(entries[0].at("Acct-Status-Type"), "Start");
    EXPECT_EQ(entries[1].at("Acct-Status-Type"), "Stop");
    EXPECT_EQ(entries[1].at("Acct-Session-Time"), "65");
    EXPECT_EQ(entries[0].count("Acct-Session-Time"), 0u);
}

TEST(RadiusPacketPeer, ServerDropsAWrongMessageAuthenticator) {
    feedtest::RadiusPeer peer;
    REQUIRE_RADIUS_PEER(peer);
    const std::string session = "codec-bad-ma-" + std::to_string(getpid());
    RadiusPacket p;
    fill_call(p, false, session);
    p.add_message_authenticator();
    p.header().identifier = 77;
    Bytes request;
    ASSERT_EQ(p.pack_accounting(peer.secret.c_str(), request), 0);
    // Spoil the Message-Authenticator and make the Request Authenticator right again.
    size_t at = 20;
    while (at < request.size() && request[at] != 80) at += request[at + 1];
    ASSERT_LT(at, request.size());
    // at + 5 lies inside the 16-byte value, which starts at at + 2.
    request[at + 5] ^= 0x40;
    std::fill(request.begin() + 4, request.begin() + 20, 0);
    const Bytes digest = md5(cat(request, bytes_of(peer.secret)));
    // Recomputes the Request Authenticator over the spoiled bytes so that only the
    // Message-Authenticator is wrong.
    std::copy(digest.begin(), digest.end(), request.begin() + 4);
    UdpEndpoint client;
    client.send_to(request, peer.host, peer.port);
    // The server sends no reply to the bad packet; 1.5 seconds without one counts as dropped.
    EXPECT_TRUE(client.receive(1500).empty());
    // Nothing for this session reaches the detail file either.
    EXPECT_TRUE(feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", session).empty());
}

}  // namespace
