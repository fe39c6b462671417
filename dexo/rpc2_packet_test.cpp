// Packet codec: byte layout of output, acceptance rules of input, typed access, the direct
// socket reads, and a robustness run of random and mutated input through parse.
#include "dexo/rpc2_packet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace WYN {
namespace {

using Bytes = std::vector<uint8_t>;

// The buffer is the largest a 16-bit length allows. On a refused serialise, EXPECT lets the test
// go on with n = 0 and an empty result.
Bytes serialize(const RPC2Packet& p) {
    Bytes out(65535);
    size_t n = 0;
    EXPECT_EQ(p.serialize(out.data(), out.size(), n), 0);
    out.resize(n);
    return out;
}

// A packet of the given code around raw attribute bytes, with a correct total length.
Bytes frame(uint8_t code, const Bytes& attrs) {
    // Version 35 and the big-endian total size, header included; with no attributes the length is
    // 4.
    Bytes b = {code, 35, 0, 0};
    b.insert(b.end(), attrs.begin(), attrs.end());
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    return b;
}

Bytes attribute(uint8_t code, const Bytes& data) {
    // The length counts the attribute's own four header bytes: 3 bytes of data give 00 07.
    Bytes b = {code, 0, static_cast<uint8_t>((data.size() + 4) >> 8),
               static_cast<uint8_t>(data.size() + 4)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST(RPC2Packet, CallWithOneIntegerSerialisesToTwelveBytes) {
    RPC2Packet p;
    p.set_code(rc_call);
    // 0x4404 as a 4-byte attribute is 03 00 00 08 then 00 00 44 04, after the header C9 23 00 0C
    // (201, 35, length 12).
    ASSERT_EQ(p.put_int(attr_function, 0x4404), 0);
    EXPECT_EQ(serialize(p),
              (Bytes{0xC9, 0x23, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x08, 0x00, 0x00, 0x44, 0x04}));
    RPC2Packet neg;
    neg.set_code(rc_call);
    // A negative value goes out in two's complement: -0x4006 is FF FF BF FA.
    ASSERT_EQ(neg.put_int(attr_function, -0x4006), 0);
    EXPECT_EQ(serialize(neg),
              (Bytes{0xC9, 0x23, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x08, 0xFF, 0xFF, 0xBF, 0xFA}));
}

TEST(RPC2Packet, KeyedAttributesGoInCodeOrderThenDataInAddedOrder) {
    RPC2Packet p;
    p.set_code(rc_access_request);
    // The puts come in the order 10, 5, 2, 5, 7; the wire must show codes 2, 7 and 10, then the
    // data items a and b.
    ASSERT_EQ(p.put_int(attr_ssl_type, 2), 0);
    ASSERT_EQ(p.put(attr_data, "a", 1), 0);
    ASSERT_EQ(p.put(attr_login, "joe", 3), 0);
    ASSERT_EQ(p.put(attr_data, "b", 1), 0);
    ASSERT_EQ(p.put_int(attr_client_ip, 0x0100000A), 0);
    // The header built here has length 4. The attributes are appended after it, and the whole is
    // framed again below with its real length.
    Bytes want = frame(rc_access_request, {});
    for (const Bytes& a : {attribute(2, {'j', 'o', 'e'}), attribute(7, {1, 0, 0, 10}),
                           attribute(10, {0, 0, 0, 2}), attribute(5, {'a'}), attribute(5, {'b'})}) {
        want.insert(want.end(), a.begin(), a.end());
    }
    want = frame(rc_access_request, Bytes(want.begin() + 4, want.end()));
    EXPECT_EQ(serialize(p), want);
    // total_length must agree with the number of bytes serialised.
    EXPECT_EQ(p.total_length(), want.size());
}

TEST(RPC2Packet, PutRefusesDuplicateKeyAndOversizedData) {
    RPC2Packet p;
    uint8_t id1[16] = {1}, id2[16] = {2};
    ASSERT_EQ(p.put(attr_session_id, id1, 16), 0);
    // A second session id is refused with 22, and the first stays readable.
    EXPECT_EQ(p.put(attr_session_id, id2, 16), 22);
    uint8_t got[16];
    size_t size = sizeof got;
    ASSERT_EQ(p.get(attr_session_id, got, size), 0);
    EXPECT_EQ(got[0], 1);

    // 65,532 bytes would need a wire length of 65,536, so they are refused; 65,531 fits exactly.
    std::vector<uint8_t> big(65532, 'x');
    EXPECT_EQ(p.put(attr_data, big.data(), big.size()), 22);
    EXPECT_EQ(p.put(attr_data, big.data(), 65531), 0);
    // Now too long for any packet: the serialiser refuses it and writes nothing.
    Bytes out(65535, 0xAA);
    size_t n = 7;
    // 4 + (16 + 4) + (65,531 + 4) = 65,559 bytes exceeds 65,535, so the result is 12. n keeps its
    // 7 and the buffer its 0xAA.
    EXPECT_EQ(p.serialize(out.data(), out.size(), n), 12);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(out[0], 0xAA);
}

TEST(RPC2Packet, SerialiseRefusesBufferTooSmall) {
    RPC2Packet p;
    p.set_code(rc_call);
    p.put_int(attr_function, 1);
    uint8_t out[12];
    size_t n = 0;
    // The packet needs 12 bytes: a capacity of 11 is refused, while 12 is enough and sets n.
    EXPECT_EQ(p.serialize(out, 11, n), 12);
    EXPECT_EQ(p.serialize(out, 12, n), 0);
    EXPECT_EQ(n, 12u);
}

TEST(RPC2Packet, DataItemsReadInOrderWithSizeQueryAndEmptyItem) {
    Bytes wire = frame(rc_data, {});
    // The end attribute (code 4) is keyed; the three data items keep their order, with the empty
    // one first.
    for (const Bytes& a : {attribute(5, {}), attribute(5, {'h', 'e', 'l', 'l', 'o'}),
                           attribute(5, {0, 0, 1, 0}), attribute(4, {0, 0, 0, 1})}) {
        wire.insert(wire.end(), a.begin(), a.end());
    }
    wire = frame(rc_data, Bytes(wire.begin() + 4, wire.end()));
    RPC2Packet p;
    ASSERT_EQ(p.parse(wire.data(), wire.size()), 0);
    EXPECT_EQ(p.code(), rc_data);
    EXPECT_EQ(p.version(), 35);
    EXPECT_EQ(p.length(), wire.size());
    EXPECT_TRUE(p.has_attr(attr_end));

    char buf[16];
    size_t size = sizeof buf;
    // The empty item reads with size 0 and still advances.
    ASSERT_EQ(p.get(attr_data, buf, size), 0);
    EXPECT_EQ(size, 0u);

    size = 0;
    // A null buffer is a size query: 22 and size 5, and the item stays next.
    EXPECT_EQ(p.get(attr_data, nullptr, size), 22);
    EXPECT_EQ(size, 5u);
    size = 4;
    // A capacity of 4 is also refused with the needed 5, without advancing.
    EXPECT_EQ(p.get(attr_data, buf, size), 22);
    EXPECT_EQ(size, 5u);
    size = sizeof buf;
    ASSERT_EQ(p.get(attr_data, buf, size), 0);
    EXPECT_EQ(std::string(buf, size), "hello");

    int v = 0;
    EXPECT_TRUE(p.has_attr(attr_data));
    // 00 00 01 00 read big-endian is 256, and it was the last data item.
    ASSERT_EQ(p.get_int(attr_data, v), 0);
    EXPECT_EQ(v, 256);
    EXPECT_FALSE(p.has_attr(attr_data));
    // 2 is ENOENT: nothing is left to read, for get_int and get alike.
    EXPECT_EQ(p.get_int(attr_data, v), 2);
    size = sizeof buf;
    EXPECT_EQ(p.get(attr_data, buf, size), 2);
    // Keyed attributes can be read again and again.
    ASSERT_EQ(p.get_int(attr_end, v), 0);
    ASSERT_EQ(p.get_int(attr_end, v), 0);
    EXPECT_EQ(v, 1);
    // A keyed code that never arrived also gives ENOENT.
    EXPECT_EQ(p.get_int(attr_login, v), 2);
}

TEST(RPC2Packet, GetIntWantsExactlyFourBytesAndDoesNotAdvanceOtherwise) {
    Bytes wire = frame(rc_data, [] {
        Bytes a = attribute(5, {1, 2, 3});
        Bytes b = attribute(5, {0, 0, 0, 9});
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }());
    RPC2Packet p;
    ASSERT_EQ(p.parse(wire.data(), wire.size()), 0);
    int v = 0;
    // Three bytes are not an int, so the result is 22 and the item is not consumed; get returns it
    // next with size 3.
    EXPECT_EQ(p.get_int(attr_data, v), 22);
    char buf[8];
    size_t size = sizeof buf;
    ASSERT_EQ(p.get(attr_data, buf, size), 0);
    EXPECT_EQ(size, 3u);
    ASSERT_EQ(p.get_int(attr_data, v), 0);
    EXPECT_EQ(v, 9);
}

TEST(RPC2Packet, ParseKeepsFirstOfDuplicateKeyedAttributes) {
    Bytes a = attribute(6, Bytes(16, 0x11));
    Bytes b = attribute(6, Bytes(16, 0x22));
    a.insert(a.end(), b.begin(), b.end());
    Bytes wire = frame(rc_session_init, a);
    RPC2Packet p;
    // Parsing goes on past the duplicate, and the first session id (bytes 0x11) is the one held.
    ASSERT_EQ(p.parse(wire.data(), wire.size()), 0);
    uint8_t id[16];
    size_t size = sizeof id;
    ASSERT_EQ(p.get(attr_session_id, id, size), 0);
    EXPECT_EQ(id[0], 0x11);
}

TEST(RPC2Packet, ParseRefusesBadHeaderLengths) {
    struct Case {
        const char* what;
        Bytes wire;
        size_t available;
    };
    // Each case fails the header check with 74. Lengths 0 to 3 are below the header, 9 exceeds the
    // 8 bytes given, and 3 bytes cannot hold a header at all.
    const Case cases[] = {
        {"length 0", {200, 35, 0, 0}, 4},
        {"length 1", {200, 35, 0, 1}, 4},
        {"length 2", {200, 35, 0, 2}, 4},
        {"length 3", {200, 35, 0, 3}, 4},
        {"length past the bytes available", {200, 35, 0, 9, 5, 0, 0, 4}, 8},
        {"fewer than four bytes", {200, 35, 0}, 3},
    };
    for (const Case& c : cases) {
        RPC2Packet p;
        EXPECT_EQ(p.parse(c.wire.data(), c.available), 74) << c.what;
    }
}

TEST(RPC2Packet, ParseRefusesAttributeRunningPastPacket) {
    struct Case {
        const char* what;
        Bytes attrs;
        size_t kept;  // attributes made before the refused one
    };
    // kept counts the data attributes made before the refused one, and those stay in the packet.
    // In "header cut short", 5 00 00 05 'x' is whole, then 5 00 leaves only two bytes, fewer than
    // a header.
    const Case cases[] = {
        {"attribute length 0", {5, 0, 0, 0}, 0},
        {"attribute length 1", {5, 0, 0, 1}, 0},
        {"attribute length 3", {5, 0, 0, 3}, 0},
        {"attribute past the end", {5, 0, 0, 9, 'a', 'b'}, 0},
        {"header cut short", {5, 0, 0, 5, 'x', 5, 0}, 1},
        {"second past the end", {5, 0, 0, 4, 5, 0, 0, 8, 1, 2, 3}, 1},
    };
    for (const Case& c : cases) {
        Bytes wire = frame(rc_data, c.attrs);
        RPC2Packet p;
        // frame sets a correct length, so every case passes the header check and the 22 comes from
        // the attribute checks.
        EXPECT_EQ(p.parse(wire.data(), wire.size()), 22) << c.what;
        EXPECT_EQ(p.data_count(), c.kept) << c.what;
        // The header stays set after a refused attribute.
        EXPECT_EQ(p.code(), rc_data) << c.what;
        EXPECT_EQ(p.length(), wire.size()) << c.what;
    }
}

TEST(RPC2Packet, ParseBoundsTheAttributeAreaAt32768Bytes) {
    struct Case {
        size_t packet_size;
        int want;
    };
    // The attribute area is packet_size - 4: 32,768 is accepted, while 32,772 and 65,531 are over
    // the bound.
    for (const Case& c : {Case{32772, 0}, Case{32776, 22}, Case{65535, 22}}) {
        // One data attribute fills the packet: 4 header bytes, 4 attribute-header bytes and the
        // rest data.
        Bytes wire = frame(rc_data, attribute(5, Bytes(c.packet_size - 8, 'z')));
        ASSERT_EQ(wire.size(), c.packet_size);
        RPC2Packet p;
        EXPECT_EQ(p.parse(wire.data(), wire.size()), c.want) << c.packet_size;
    }
}

TEST(RPC2Packet, ParseIgnoresBytesPastTheLengthAndClearsFirst) {
    RPC2Packet p;
    // Put before the parse, this attribute must be gone after it, because parse clears first.
    p.put_int(attr_login_type, 1);
    Bytes wire = frame(rc_access_accept, attribute(10, {0, 0, 0, 3}));
    // Two bytes past the header's length, which parse must ignore.
    wire.push_back(0xFF);
    wire.push_back(0xFF);
    ASSERT_EQ(p.parse(wire.data(), wire.size()), 0);
    EXPECT_FALSE(p.has_attr(attr_login_type));
    int v = 0;
    ASSERT_EQ(p.get_int(attr_ssl_type, v), 0);
    EXPECT_EQ(v, 3);
    // clear resets the header fields as well as the attributes.
    p.clear();
    EXPECT_EQ(p.code(), 0);
    EXPECT_EQ(p.length(), 0);
    EXPECT_FALSE(p.has_attr(attr_ssl_type));
}

// Random and mutated packets: parse must stay inside the bytes it is given (the sanitizers
// watch), and whatever it accepts must serialise and parse back to the same packet.
TEST(RPC2Packet, ParseSurvivesRandomAndMutatedInput) {
    // A fixed seed makes every run see the same inputs.
    std::mt19937 rng(20261216);
    auto byte = [&] { return static_cast<uint8_t>(rng() & 0xFF); };
    std::vector<Bytes> seeds;
    {
        RPC2Packet p;
        p.set_code(rc_access_request);
        p.put(attr_login, "login", 5);
        uint8_t sixteen[16] = {};
        p.put(attr_digest, sixteen, 16);
        p.put(attr_challenge, sixteen, 16);
        p.put_int(attr_ssl_type, 2);
        p.put(attr_data, "xyz", 3);
        p.put(attr_data, "", 0);
        seeds.push_back(serialize(p));
        seeds.push_back(frame(rc_data, attribute(5, Bytes(300, 'q'))));
        seeds.push_back(frame(rc_call, attribute(3, {0, 0, 0x44, 4})));
    }
    for (int i = 0; i < 20000; ++i) {
        Bytes in;
        // A quarter of the runs are random bytes. Half of those (bit 3 of i set) get their true
        // length in the header, so that parse reaches the attributes.
        if (i % 4 == 0) {
            in.resize(rng() % 64);
            for (auto& b : in) b = byte();
            if (in.size() >= 4 && (i & 8)) {
                in[2] = static_cast<uint8_t>(in.size() >> 8);
                in[3] = static_cast<uint8_t>(in.size());
            }
        } else {
            in = seeds[rng() % seeds.size()];
            // The other runs mutate a seed with one to four edits: overwrite a byte, cut the tail,
            // or insert a byte.
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits && !in.empty(); ++e) {
                switch (rng() % 3) {
                    case 0:
                        in[rng() % in.size()] = byte();
                        break;
                    case 1:
                        // The cut may empty the input, which ends the edits.
                        in.resize(rng() % (in.size() + 1));
                        break;
                    case 2:
                        // The insert position is below the size, so the new byte never goes at the
                        // very end.
                        in.insert(in.begin() + static_cast<long>(rng() % in.size()), byte());
                        break;
                }
            }
        }
        // An exactly sized heap copy, so that a read past the end is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size() ? in.size() : 1]);
        // An empty input still gets a one-byte allocation so that the pointer is not null; parse
        // refuses n = 0 before it reads.
        if (!in.empty())
            std::memcpy(exact.get(), in.data(), in.size());
        RPC2Packet p;
        int rc = p.parse(exact.get(), in.size());
        // Whatever the bytes, only success, 22 from the attribute checks or 74 from the header
        // check may come back.
        ASSERT_TRUE(rc == 0 || rc == 22 || rc == 74) << rc;
        if (rc != 0)
            continue;
        // A dropped duplicate key can make the rebuilt packet shorter than the header says, but it
        // can never be longer.
        ASSERT_LE(p.total_length(), p.length());
        Bytes again = serialize(p);
        RPC2Packet q;
        // The serialised form must parse again and serialise to the same bytes. One round makes
        // the form stable: version 35, reserved bytes 0, keyed codes sorted.
        ASSERT_EQ(q.parse(again.data(), again.size()), 0);
        ASSERT_EQ(serialize(q), again);
        // Every data item must answer a size query, then read into a buffer one byte larger.
        while (p.has_attr(attr_data)) {
            size_t size = 0;
            ASSERT_EQ(p.get(attr_data, nullptr, size), 22);
            std::vector<char> buf(size + 1);
            size = buf.size();
            ASSERT_EQ(p.get(attr_data, buf.data(), size), 0);
        }
    }
}

// The direct socket operations over a socket pair.
class RPC2PacketSocket : public ::testing::Test {
  protected:
    // A connected pair of stream sockets: fd[1] writes and fd[0] reads.
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    void TearDown() override {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    void write_bytes(const Bytes& b) {
        ASSERT_EQ(::write(fd[1], b.data(), b.size()), (ssize_t)b.size());
    }
    // The writer is closed and marked -1 so that TearDown does not close it again.
    void hang_up() {
        ::close(fd[1]);
        fd[1] = -1;
    }
    int fd[2] = {-1, -1};
};

TEST_F(RPC2PacketSocket, SentPiecesReadBackAsOnePacket) {
    RPC2Packet out;
    out.set_code(rc_data);
    out.put(attr_data, "one", 3);
    out.put_int(attr_end, 1);
    auto a = RPC2Attribute::make(attr_data, "one", 3);
    auto e = RPC2Attribute::make(attr_end, "\0\0\0\1", 4);
    // The header's length comes from out's own attributes, 4 + 7 + 8 = 19. The pieces sent after
    // it are the same two attributes, so the receiver finds the bytes it expects.
    out.send_header(fd[1]);
    out.send_attribute(fd[1], *a);
    out.send_attribute(fd[1], *e);

    RPC2Packet in;
    // The first byte is 200, a packet code; after the header, the next byte is 5, an attribute
    // code.
    EXPECT_TRUE(in.next_is_packet(fd[0]));
    in.recv_header(fd[0]);
    EXPECT_EQ(in.code(), rc_data);
    EXPECT_EQ(in.length(), 4 + 7 + 8);
    EXPECT_FALSE(in.next_is_packet(fd[0]));
    // Seven bytes take exactly the data attribute "one" (4 + 3). recv_available then picks up the
    // end attribute already waiting, which leaves the socket empty.
    in.recv_attributes(fd[0], 7);
    in.recv_available(fd[0]);
    EXPECT_FALSE(in.socket_readable(fd[0]));
    int v = 0;
    ASSERT_EQ(in.get_int(attr_end, v), 0);
    EXPECT_EQ(v, 1);
    char buf[8];
    size_t size = sizeof buf;
    ASSERT_EQ(in.get(attr_data, buf, size), 0);
    EXPECT_EQ(std::string(buf, size), "one");
}

TEST_F(RPC2PacketSocket, ReceiveRefusesShortLengthsAndShortReads) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool hang_up;
        int want;
    };
    // 0x8005 is 32,773, above the 32,768 area. The hang-up cases end a piece early and give 32:
    // two header bytes only, or a data attribute of length 8 with one data byte.
    const Case cases[] = {
        {"attribute length 2", {5, 0, 0, 2, 9, 9}, false, 22},
        {"attribute length above the area", {5, 0, 0x80, 0x05, 9}, false, 22},
        {"header cut by hang-up", {5, 0}, true, 32},
        // Peeked twice, these two bytes would make the header 00 02 00 02 (length 2: 22).
        {"header of two bytes cut by hang-up", {0, 2}, true, 32},
        {"data cut by hang-up", {5, 0, 0, 8, 1}, true, 32},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh socket pair, so bytes left unread by a refused case never reach
        // the next.
        TearDown();
        SetUp();
        write_bytes(c.bytes);
        if (c.hang_up)
            hang_up();
        RPC2Packet in;
        int got = 0;
        try {
            in.recv_attribute(fd[0]);
        } catch (int e) {
            got = e;
        }
        EXPECT_EQ(got, c.want) << c.what;
    }
    TearDown();
    SetUp();
    // A peer that closes before sending any byte makes recv_header see end of stream and throw 32.
    hang_up();
    RPC2Packet in;
    int got = 0;
    try {
        in.recv_header(fd[0]);
    } catch (int e) {
        got = e;
    }
    EXPECT_EQ(got, 32);
}

}  // namespace
}  // namespace WYN
