// The packet stream over a socket pair, for what only a misbehaving peer shows (short headers,
// hang-ups, items of the wrong size, a wrong packet code), its sending rules, error flags,
// in-process mode and interface operations.
#include "dexo/rpc2_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbaccess/dba_error.h"
#include "dexo/rpc_ctx.h"
#include "dexo/testing/case_alarm.h"

namespace WYN {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a packet as the stream writes it: the code byte, 35, the total length big-endian over two
// bytes with the 4-byte header counted, then the attributes. packet(rc_call, {}) is {rc_call, 35,
// 0, 4}, and only the low 16 bits of the size are kept.
Bytes packet(uint8_t code, std::initializer_list<Bytes> attrs) {
    Bytes b = {code, 35, 0, 0};
    for (const Bytes& a : attrs) b.insert(b.end(), a.begin(), a.end());
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    return b;
}

// One attribute: code, 0, a big-endian two-byte length that counts its own 4-byte header, then the
// data, so attr(5, {'a', 'b'}) gives {5, 0, 0, 6, 'a', 'b'}.
Bytes attr(uint8_t code, Bytes data) {
    size_t n = data.size() + 4;
    Bytes b = {code, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The end mark of an answer: once the stream has read it, a further get returns 2 at once instead
// of waiting.
const Bytes end_attr = attr(attr_end, {0, 0, 0, 0});

class StreamPair : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0);
        stream_.reset(new RPC2Stream(0, 0));
        stream_->set_fd(fd_[0]);
    }
    void TearDown() override {
        // Closing and then setting -1 lets TearDown run twice: the per-case loop below calls it
        // before SetUp, and gtest calls it again after the test.
        for (int& f : fd_) {
            if (f >= 0)
                close(f);
            f = -1;
        }
    }
    void peer_sends(const Bytes& b) {
        // A short write fails the test rather than leaving the peer's bytes cut.
        ASSERT_EQ(write(fd_[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    void peer_hangs_up() {
        // The stream then reads end of file on fd_[0], and -1 keeps TearDown from closing this end
        // again.
        close(fd_[1]);
        fd_[1] = -1;
    }
    // Everything the stream wrote so far.
    Bytes peer_reads() {
        Bytes out;
        // Larger than the biggest packet a 16-bit length can describe, which is 65535 bytes.
        uint8_t buf[70000];
        for (;;) {
            // MSG_DONTWAIT drains only what is already queued: the first empty read (-1) or end of
            // file ends the loop, so this never blocks.
            ssize_t n = recv(fd_[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    int fd_[2] = {-1, -1};
    std::unique_ptr<RPC2Stream> stream_;
};

// Puts without begin_output open a data packet, and each value becomes one attribute of code 5;
// the int and this time_t each go out as four big-endian bytes.
TEST_F(StreamPair, PutWithoutBeginStartsDataPacketAndFlushSendsOnce) {
    stream_->put_int(7);
    stream_->put_time(static_cast<time_t>(0x01020304));
    stream_->put_string("ab");
    stream_->flush();
    EXPECT_EQ(peer_reads(),
              packet(rc_data, {attr(5, {0, 0, 0, 7}), attr(5, {1, 2, 3, 4}), attr(5, {'a', 'b'})}));
    // A flushed stream holds nothing, so a second flush or a send writes no bytes.
    stream_->flush();
    stream_->send();
    EXPECT_EQ(peer_reads(), Bytes());
    // begin_output then send writes a data packet with no attributes: the header alone, with
    // length 4.
    stream_->begin_output();
    stream_->send();
    EXPECT_EQ(peer_reads(), (Bytes{0xC8, 0x23, 0x00, 0x04}));
    EXPECT_EQ(stream_->flags(), 0);
}

TEST_F(StreamPair, ReceiveFailuresSetFlagsThatStay) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool hang_up;
        int flags;
        const char* printed;  // on standard error
    };
    // Header length 2 is below the 4-byte header. In the second case the packet's length is 8, but
    // its attribute claims 9 bytes, one past the end. Hang-ups print nothing but set the same
    // flag.
    const Case cases[] = {
        {"header length 2", {200, 35, 0, 2}, false, ef_session, "Bad parse header\n"},
        {"attribute past the packet",
         {200, 35, 0, 8, 5, 0, 0, 9},
         false,
         ef_session,
         "Bad parse\n"},
        {"hang-up while waiting", {}, true, ef_session, ""},
        {"hang-up inside the body", {200, 35, 0, 20, 5, 0}, true, ef_session, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        peer_sends(c.bytes);
        if (c.hang_up)
            peer_hangs_up();
        ::testing::internal::CaptureStderr();
        stream_->receive();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stream_->flags(), c.flags);
        EXPECT_TRUE(stream_->bad());
        EXPECT_EQ(err, c.printed);
        // The header's code stays in input() even when the body failed; with nothing received it
        // is 0.
        EXPECT_EQ(stream_->input().code(), c.bytes.empty() ? 0 : 200);
        // Once bad, nothing more is read: a good packet waiting stays unread.
        if (!c.hang_up) {
            peer_sends(packet(rc_call, {}));
            stream_->receive();
            EXPECT_NE(stream_->input().code(), rc_call);
            // On a bad stream, both the stepwise receive and next_data answer 22.
            EXPECT_EQ(stream_->try_receive(), 22);
            EXPECT_EQ(stream_->next_data(), 22);
        }
        EXPECT_EQ(stream_->dump_flags(), "Bits set: [|ef_session]; Categories: [|ef_error]");
    }
}

TEST_F(StreamPair, TryReceiveStepsAndNextDataCode) {
    // With nothing pending, one step returns 110 and the stream stays good.
    EXPECT_EQ(stream_->try_receive(), 110);
    EXPECT_EQ(stream_->wait_readable(), 110);
    peer_sends(packet(rc_call, {attr(3, {0, 0, 0, 1})}));
    EXPECT_EQ(stream_->wait_readable(), 0);
    EXPECT_EQ(stream_->try_receive(), 0);
    EXPECT_EQ(stream_->input().code(), rc_call);
    peer_sends(packet(rc_call, {}));
    // next_data refuses a packet that is not rc_data with 74 and leaves the stream good, while a
    // hang-up gives 22 and makes it bad.
    EXPECT_EQ(stream_->next_data(), 74);
    EXPECT_FALSE(stream_->bad());
    peer_hangs_up();
    EXPECT_EQ(stream_->try_receive(), 22);
    EXPECT_TRUE(stream_->bad());
}

TEST_F(StreamPair, GetsReadAcrossPacketsAndRefuseWrongSizes) {
    stream_->set_timeout(2);
    peer_sends(packet(rc_data, {attr(5, {1, 2, 3}), attr(5, {0, 0, 0, 9})}));
    // The bytes 3F F8 00… are the IEEE 754 double 1.5. The int64 is read big-endian with its top
    // bit set, so it comes out negative.
    peer_sends(packet(
        rc_data, {attr(5, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}), attr(5, {0x80, 0, 0, 0, 0, 0, 0, 1})}));
    peer_sends(packet(rc_data, {attr(5, {}), attr(5, {'x', '\0', 'y'})}));
    peer_sends(packet(rc_call, {attr(5, {0, 0, 0, 1})}));

    int i = 0;
    // A get refuses an item of the wrong size with 22 and leaves it in place, so the string get
    // that follows still takes those 3 bytes.
    EXPECT_EQ(stream_->try_get_int(i), 22);  // 3 bytes: left unread
    std::string s;
    EXPECT_EQ(stream_->try_get_string(s), 0);
    EXPECT_EQ(s, std::string("\1\2\3", 3));
    double d = 0;
    EXPECT_EQ(stream_->try_get_double(d), 22);  // 4 bytes
    long long ll = 0;
    EXPECT_EQ(stream_->try_get_int64(ll), 22);
    EXPECT_EQ(stream_->get_int(), 9);
    // The next packet is read when this one is used up.
    EXPECT_EQ(stream_->get_double(), 1.5);
    EXPECT_EQ(stream_->get_int64(ll), 0);
    EXPECT_EQ(ll, static_cast<long long>(0x8000000000000001ULL));
    std::vector<char> bytes = {'o', 'l', 'd'};
    // An empty item clears the vector's old contents, and the string get keeps the embedded NUL.
    EXPECT_EQ(stream_->get_bytes(bytes), 0);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(stream_->get_string(), std::string("x\0y", 3));
    // A next packet that is not rc_data.
    try {
        // The last packet is rc_call, so the throwing get throws the int 74 instead of returning
        // it.
        stream_->get_int();
        ADD_FAILURE() << "no throw";
    } catch (int e) {
        EXPECT_EQ(e, 74);
    }
}

TEST_F(StreamPair, GetAfterTheEndOfAnAnswerReturnsTwoAtOnce) {
    stream_->set_timeout(1);
    peer_sends(packet(rc_data, {attr(5, {0, 0, 0, 5}), end_attr}));
    EXPECT_EQ(stream_->get_int(), 5);
    int v = 0;
    // After the end mark every get returns 2 without reading, whatever its type.
    EXPECT_EQ(stream_->try_get_int(v), 2);
    std::string s;
    EXPECT_EQ(stream_->try_get_string(s), 2);
    // Without the end mark the stream waits for more, here bounded by the timeout.
    peer_sends(packet(rc_data, {attr(5, {0, 0, 0, 6})}));
    // reset_input clears that end state, so the next get reads the new packet.
    stream_->reset_input();
    EXPECT_EQ(stream_->get_int(), 6);
    EXPECT_EQ(stream_->try_get_int(v), 110);
    EXPECT_FALSE(stream_->bad());
}

TEST_F(StreamPair, PeekSizeLeavesTheItemAndReadsOnIntoTheNextPacket) {
    stream_->set_timeout(1);
    peer_sends(packet(rc_data, {attr(5, {0, 0, 0, 5})}));
    peer_sends(packet(rc_data, {attr(5, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}), end_attr}));
    size_t size = 99;
    // A peek reports the next item's size without taking it, so a second peek gives the same 4 and
    // get_int still reads 5.
    EXPECT_EQ(stream_->try_peek_size(size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(stream_->try_peek_size(size), 0);
    EXPECT_EQ(stream_->get_int(), 5);
    // The item of the next packet.
    EXPECT_EQ(stream_->try_peek_size(size), 0);
    // Once the first packet is used up, a peek reads on into the next one; after the end mark it
    // returns 2.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(stream_->get_double(), 1.5);
    EXPECT_EQ(stream_->try_peek_size(size), 2);
}

TEST_F(StreamPair, LateAnswerAfterAWaitThatRanOutIsNotTaken) {
    stream_->set_timeout(1);
    int v = 0;
    EXPECT_EQ(stream_->try_get_int(v), 110);
    // The answer to the request whose wait ran out comes now: it must not pass for the next one.
    peer_sends(packet(rc_data, {attr(5, {0, 0, 0, 7}), end_attr}));
    // The late answer is passed over: nothing lands in input(), and v keeps 0.
    EXPECT_EQ(stream_->try_get_int(v), 110);
    stream_->receive();
    EXPECT_TRUE(stream_->timed_out());
    EXPECT_EQ(stream_->input().code(), 0);
    EXPECT_EQ(v, 0);
}

TEST_F(StreamPair, DeadlineEndsWaitsOfStreamsWithoutTimeout) {
    // If a wait hangs, SIGALRM ends the process. set_deadline_after is static, so it also bounds
    // the other stream, which only shares the socket; setting 0 lifts it.
    alarm(60);  // without the deadline the waits below would never end
    RPC2Stream::set_deadline_after(1);
    stream_->receive();
    EXPECT_TRUE(stream_->timed_out());
    RPC2Stream other(0, 0);
    other.set_fd(stream_->get_fd());
    EXPECT_EQ(other.next_data(), 110);
    RPC2Stream::set_deadline_after(0);
    alarm(0);
    // A wait that ran out sets ef_timedout alone and leaves the stream good.
    EXPECT_FALSE(stream_->bad());
    EXPECT_EQ(stream_->flags(), ef_timedout);
}

TEST_F(StreamPair, OwnEndBoundsTheWaitsOfThisStreamWithoutTimeout) {
    alarm(60);  // without the end the second wait would never end
    stream_->set_end_after(1);
    peer_sends(packet(rc_data, {attr(5, {0, 0, 0, 5})}));
    EXPECT_EQ(stream_->get_int(), 5);
    int v = 0;
    // The first get found its packet waiting; this one has nothing and ends with 110 when the end
    // passes.
    EXPECT_EQ(stream_->try_get_int(v), 110);
    alarm(0);
    EXPECT_EQ(stream_->flags(), ef_timedout);
}

// An end that was lifted bounds nothing: a packet that comes after a pause longer than that end
// is read.
TEST_F(StreamPair, LiftedEndNoLongerBoundsTheWaits) {
    alarm(60);  // the wait below has no end
    stream_->set_end_after(1);
    stream_->set_end_after(0);
    const Bytes answer = packet(rc_data, {attr(5, {0, 0, 0, 5}), end_attr});
    const int peer = fd_[1];
    // The peer writes 1.5 s later, past the lifted 1 s end. answer is captured by reference and
    // outlives the thread, which is joined before the test returns.
    std::thread later([&answer, peer] {
        usleep(1500 * 1000);
        const ssize_t ignored = write(peer, answer.data(), answer.size());
        (void)ignored;
    });
    int v = 0;
    EXPECT_EQ(stream_->try_get_int(v), 0);
    later.join();
    alarm(0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(stream_->flags(), 0);
}

TEST_F(StreamPair, UnserialisablePacketIsNotSentAndFailsTheStream) {
    std::vector<char> big(40000, 'b');
    // 65532 data bytes plus the 4-byte attribute header make 65536, one more than a 16-bit length
    // holds, so the put is refused with 22.
    EXPECT_EQ(stream_->put_bytes(big.data(), 65532), 22);
    // Each 40000-byte item fits on its own, but the two together with their headers come to 80008
    // bytes, too many for one packet. So flush writes nothing and sets ef_proto.
    ASSERT_EQ(stream_->put_bytes(big.data(), big.size()), 0);
    ASSERT_EQ(stream_->put_bytes(big.data(), big.size()), 0);
    stream_->flush();
    EXPECT_EQ(peer_reads(), Bytes());
    EXPECT_EQ(stream_->flags(), ef_proto);
    EXPECT_TRUE(stream_->bad());
    // Nobody waits for the answer to a request that never went out.
    int v = 0;
    // With the request unsent, the get fails at once with 22 instead of waiting.
    EXPECT_EQ(stream_->try_get_int(v), 22);
}

TEST(RPC2Stream, StreamWithoutSocketFailsInsteadOfReadingStandardInput) {
    // With no socket set, waiting and receiving fail and set ef_socket; descriptor 0 is not used
    // in its place.
    RPC2Stream s(0, 0);
    EXPECT_LT(s.wait_readable(), 0);
    EXPECT_EQ(s.try_receive(), 22);
    EXPECT_EQ(s.flags(), ef_socket);
    RPC2Stream t(0, 0);
    t.receive();
    EXPECT_EQ(t.flags(), ef_socket);
}

TEST(RPC2Stream, StreamWithoutSocketWritesNothingToStandardInput) {
    // Standard input is a socket here, as it can be for a program started by a socket server.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    // Descriptor 0 is now a socket, and its far end, pair[1], shows whether anything was written.
    ASSERT_EQ(dup2(pair[0], 0), 0);
    RPC2Stream s(0, 0);
    s.put_int(1);
    s.flush();
    RPC2Packet call;
    call.set_code(rc_call);
    call.put_int(attr_function, 1);
    s.send_packet(call);
    const long written = s.write_bytes("x", 1);
    // Standard input is restored before the checks, so a failing expectation still leaves it
    // intact.
    dup2(saved, 0);
    close(saved);
    uint8_t buf[64];
    // A non-blocking recv gives -1 here, so no byte came through the put, send_packet or
    // write_bytes paths.
    EXPECT_EQ(recv(pair[1], buf, sizeof buf, MSG_DONTWAIT), -1);
    EXPECT_LT(written, 0);
    close(pair[0]);
    close(pair[1]);
}

TEST(RPC2Stream, DumpFlagsNamesBitsAndCategories) {
    RPC2Stream s(0, 0);
    // Categories are listed with a leading '|' unless ef_critical heads them, as the expected
    // strings show.
    EXPECT_EQ(s.dump_flags(), "Bits set: []; Categories: []");
    EXPECT_EQ(RPC2Stream::dump_flags(0x8400),
              "Bits set: [|ef_socket|ef_session]; Categories: [ef_critical|ef_error]");
    EXPECT_EQ(RPC2Stream::dump_flags(0xFFFF),
              "Bits set: [|ef_socket|ef_proto|ef_session|ef_sdata|ef_inteof|ef_eof|ef_access"
              "|ef_timedout|ef_pack|ef_recv]; Categories: [ef_critical|ef_error|ef_warning]");
    EXPECT_EQ(RPC2Stream::dump_flags(0x0020), "Bits set: [|ef_eof]; Categories: [|ef_warning]");
}

TEST(RPC2Stream, InProcessPeerPassesBytesThroughQueues) {
    RPC2Stream origin(5, 9);
    // make_peer keeps the first parameter and the id, but not the second parameter.
    std::unique_ptr<RPC2Stream> peer(origin.make_peer());
    EXPECT_TRUE(peer->in_process());
    EXPECT_EQ(peer->param_a(), 5);
    EXPECT_EQ(peer->param_b(), 0);
    EXPECT_EQ(peer->get_id(), origin.get_id());
    // An empty input queue makes the wait run out with 110 rather than block.
    EXPECT_EQ(peer->wait_readable(), 110);
    Bytes in = packet(rc_data, {attr(5, {0, 0, 0, 3}), end_attr});
    peer->push_input(in.data(), in.size());
    EXPECT_EQ(peer->get_int(), 3);
    peer->put_string("reply");
    peer->send();
    std::string out;
    ASSERT_TRUE(peer->pop_output(out));
    // The length 0x0D is 13: the 4 header bytes plus one attribute of 9 bytes, which is 4 header
    // bytes and the 5 of "reply".
    EXPECT_EQ(out, std::string("\xC8\x23\x00\x0D\x05\x00\x00\x09reply", 13));
    EXPECT_FALSE(peer->pop_output(out));
    // A read wants its bytes in one queued string.
    peer->push_input("ab", 2);
    char buf[4];
    // A read of 3 fails because the queued string holds only 2 bytes; reads of 1 take those bytes
    // in order.
    EXPECT_LT(peer->read_bytes(buf, 3), 0);
    EXPECT_EQ(peer->read_bytes(buf, 1), 1);
    EXPECT_EQ(peer->read_bytes(buf, 1), 1);
    EXPECT_EQ(buf[0], 'b');
}

// Nothing but the stream's own thread fills its input queue, so a wait on an empty one runs out
// as it begins, whatever the timeout: each case's wait would otherwise outlast its alarm.
TEST(RPC2Stream, InProcessWaitOnAnEmptyQueueRunsOutAtOnce) {
    // The lambdas capture nothing, so they convert to the function pointer; each case runs the
    // same checks on a fresh pair.
    const struct {
        const char* what;
        int timeout;  // seconds; 0: none
        int (*wait)(RPC2Stream&);
    } cases[] = {
        {"receive, no timeout", 0,
         [](RPC2Stream& s) {
             s.receive();
             return s.timed_out() ? 110 : 0;
         }},
        {"receive, an hour", 3600,
         [](RPC2Stream& s) {
             s.receive();
             return s.timed_out() ? 110 : 0;
         }},
        {"next data, no timeout", 0, [](RPC2Stream& s) { return s.next_data(); }},
        {"a get, an hour", 3600,
         [](RPC2Stream& s) {
             int v = 0;
             return s.try_get_int(v);
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Fails the case if a wait outlasts 10 s, far below the one-hour timeouts.
        CaseAlarm alarm(k.what, 10);
        RPC2Stream origin(0, 0);
        std::unique_ptr<RPC2Stream> peer(origin.make_peer());
        peer->set_timeout(k.timeout);
        // One step finds nothing, and the stream stays in step.
        EXPECT_EQ(peer->try_receive(), 110);
        EXPECT_EQ(peer->flags(), 0);
        EXPECT_EQ(k.wait(*peer), 110);
        EXPECT_EQ(peer->flags(), ef_timedout);
        EXPECT_FALSE(peer->bad());
        // As after any wait that ran out, bytes that come later are not taken for the answer.
        const Bytes late = packet(rc_data, {attr(5, {0, 0, 0, 3}), end_attr});
        peer->push_input(late.data(), late.size());
        EXPECT_EQ(k.wait(*peer), 110);
        EXPECT_EQ(peer->input().code(), 0);
    }
}

TEST(RPC2Stream, MessagesQueuedBeforeOrWhileWaiting) {
    RPC2Stream s(0, 0);
    int a = 1, b = 2, c = 3;
    // A null delivery is not handed out: the first message taken is &a.
    s.deliver(nullptr);
    s.deliver(&a);
    s.deliver(&b);
    EXPECT_EQ(s.take_message(), &a);
    // This drops &b, so the next take waits until the thread delivers &c 20 ms later.
    s.clear_messages();
    std::thread later([&] {
        usleep(20000);
        s.deliver(&c);
    });
    EXPECT_EQ(s.take_message(), &c);
    later.join();
}

TEST(RPC2Stream, InterfaceOperations) {
    // Through the SocketConnection interface, this three-argument stream reports type 3, fd 11,
    // and id and state 0.
    RPC2Stream s(11, 0, 0);
    VYK::interfaces::SocketConnection& conn = s;
    EXPECT_EQ(conn.get_type(), 3);
    EXPECT_EQ(conn.get_fd(), 11);
    EXPECT_EQ(conn.get_id(), 0);
    EXPECT_EQ(conn.get_state(), 0);
    // shutdown does not throw, while destroy, connect and clone each throw a DBAStringError whose
    // message is "not implemented".
    conn.shutdown();
    for (int op = 0; op < 3; ++op) {
        std::string msg;
        try {
            if (op == 0)
                conn.destroy();
            if (op == 1)
                conn.connect();
            if (op == 2)
                static_cast<VYK::interfaces::Cloneable&>(s).clone();
        } catch (const DBAStringError& e) {
            msg = e.message();
        }
        EXPECT_EQ(msg, "not implemented") << op;
    }
}

TEST(RPC2Stream, SslEdgesWithoutAPeer) {
    RPC2Stream s(0, 0);
    // There is no session yet, so shutdown returns -1.
    EXPECT_EQ(s.ssl_shutdown(), -1);
    for (int type : {0, 4, -1}) {
        // ctx_of_type has no context outside 1 to 3, so new_ssl returns EINVAL (22) and
        // ssl_connect passes it on. No session or type is left behind.
        EXPECT_EQ(s.new_ssl(type), 22) << type;
        EXPECT_EQ(s.ssl_connect(type), 22) << type;
        EXPECT_EQ(s.ssl(), nullptr);
        EXPECT_EQ(s.ssl_type(), 0);
    }
    // The first RPCCtx decides: a server set-up afterwards leaves the client contexts.
    { RPCCtx client(0); }
    // These getters return the stored contexts directly and, unlike ctx_of_type(3), never set up
    // the trust store.
    SSL_CTX* before[3] = {RPCCtx::ctx_tlsv1_adh(), RPCCtx::ctx_sslv3_adh(),
                          RPCCtx::ctx_sslv3_rc4()};
    { RPCCtx server(1); }
    EXPECT_EQ(RPCCtx::ctx_tlsv1_adh(), before[0]);
    EXPECT_EQ(RPCCtx::ctx_sslv3_adh(), before[1]);
    EXPECT_EQ(RPCCtx::ctx_sslv3_rc4(), before[2]);
    for (SSL_CTX* ctx : before) {
        ASSERT_NE(ctx, nullptr);
        SSL* ssl = SSL_new(ctx);
        // Each context was made with a client method, so the sessions made from it are clients.
        EXPECT_FALSE(SSL_is_server(ssl));
        SSL_free(ssl);
    }
}

}  // namespace
}  // namespace WYN
