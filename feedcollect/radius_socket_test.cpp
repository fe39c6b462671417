// RADIUS socket: the receive thread's length checks, waiting with a deadline, the no-reply
// flag, and a request and its reply against FreeRADIUS.
#include "feedcollect/radius_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "feedcollect/testing/radius_peer.h"
#include "framework/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Radius::RadiusPacket;
using Radius::RadiusSocket;

// Builds size zero bytes, with the code, identifier and big-endian length field written only where
// size reaches them. For example, datagram(20, 5000) holds 0x13 0x88 at bytes 2 and 3.
Bytes datagram(size_t size, uint16_t length_field, uint8_t code = 5, uint8_t id = 1) {
    Bytes out(size, 0);
    if (size > 0)
        out[0] = code;
    if (size > 1)
        out[1] = id;
    if (size > 3) {
        out[2] = static_cast<uint8_t>(length_field >> 8);
        out[3] = static_cast<uint8_t>(length_field);
    }
    return out;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A plain UDP socket on the loopback that sends to the socket under test.
class Peer {
  public:
    // Binding to loopback port 0 lets the kernel pick a free port, which getsockname reads back
    // for the sender-port checks.
    Peer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~Peer() { close(fd_); }
    uint16_t port() const { return port_; }
    void send_to(const Bytes& data, uint16_t port) {
        const sockaddr_in to = loopback(port);
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Returns an empty vector when nothing arrives within wait_ms, so a missing datagram shows as
    // a size mismatch instead of a hang.
    Bytes receive(int wait_ms) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1)
            return Bytes();
        Bytes data(4096);
        const ssize_t n = recv(fd_, data.data(), data.size(), 0);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Waits (bounded) until the capture holds the message, counted from the given occurrence.
bool wait_for_message(const WYN::LogCapture& log, const std::string& message, int count = 1) {
    // 500 tries of 10 ms bound the wait at about 5 seconds.
    for (int i = 0; i < 500; ++i) {
        const auto messages = log.messages();
        if (std::count(messages.begin(), messages.end(), message) >= count)
            return true;
        usleep(10000);
    }
    return false;
}

class RadiusSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 makes the kernel choose the port, which is read back from local_address() below.
        socket_.set_local_address("127.0.0.1", 0);
        socket_.bind_local();
        port_ = ntohs(socket_.local_address().sin_port);
        ASSERT_NE(port_, 0);
        ASSERT_EQ(socket_.start(), 0);
    }
    // Turns the thrown int into a return value; 0 means a packet was received.
    int receive_code(RadiusPacket& packet, int timeout_ms) {
        sockaddr_in from{};
        try {
            socket_.receive(packet, from, timeout_ms);
        } catch (int code) {
            return code;
        }
        return 0;
    }

    // The capture is declared before the socket, so it exists when the socket first logs, and it
    // is destroyed after the receive thread has been joined.
    WYN::LogCapture log_;
    RadiusSocket socket_;
    uint16_t port_ = 0;
    Peer peer_;
};

TEST_F(RadiusSocketTest, ReceiveThreadDropsDatagramsThatAreNotPacketsByLength) {
    const struct {
        Bytes bytes;
        const char* message;
    } cases[] = {
        {datagram(10, 10), "short datagram received, skipping"},
        {datagram(20, 2), "long datagram received, skipping"},
        {datagram(20, 5000), "long datagram received, skipping"},
        {datagram(20, 19), "long datagram received, skipping"},
        {datagram(30, 40), "unable to receive RADIUS datagram"},
        {Bytes(), "socket disconnect found, it's strange"},
    };
    int long_count = 0;
    for (const auto& c : cases) {
        const std::string message = std::string("RadiusSocket: ") + c.message;
        // All three "long" cases log the same text, so each waits for one more occurrence than the
        // previous one: 1, then 2, then 3.
        const int count = message.find("long") != std::string::npos ? ++long_count : 1;
        peer_.send_to(c.bytes, port_);
        EXPECT_TRUE(wait_for_message(log_, message, count)) << c.message;
    }
    // None of them was queued: the next datagram received is the first good one.
    peer_.send_to(datagram(20, 20, 5, 77), port_);
    RadiusPacket packet;
    sockaddr_in from{};
    ASSERT_NO_THROW(socket_.receive(packet, from, 5000));
    EXPECT_EQ(packet.header().identifier, 77);
    EXPECT_EQ(ntohs(from.sin_port), peer_.port());
    EXPECT_EQ(packet.raw().size(), 20u);
    RadiusPacket none;
    // The queue is now empty, so a zero timeout gives 110 at once.
    EXPECT_EQ(receive_code(none, 0), 110);
}

TEST_F(RadiusSocketTest, DatagramLongerThanItsLengthIsCut) {
    // The length field says 20 of the 26 bytes. The 0xee at byte 24 lies beyond the cut, so it
    // must not appear in the raw bytes.
    Bytes bytes = datagram(26, 20, 5, 9);
    bytes[24] = 0xee;
    peer_.send_to(bytes, port_);
    RadiusPacket packet;
    ASSERT_EQ(receive_code(packet, 5000), 0);
    EXPECT_EQ(packet.raw(), datagram(20, 20, 5, 9));
}

TEST_F(RadiusSocketTest, MalformedPacketIsRefusedWithTheUnpackError) {
    Bytes bytes = datagram(24, 24);
    bytes[20] = 1;  // attribute of length 0
    peer_.send_to(bytes, port_);
    RadiusPacket packet;
    // The length field matches the datagram, so it passes the socket's checks, and the refusal
    // comes from unpack with code 22.
    EXPECT_EQ(receive_code(packet, 5000), 22);
}

TEST_F(RadiusSocketTest, ReceiveWaitsUntilItsDeadline) {
    RadiusPacket packet;
    // The first call does not wait at all; the second expires after 100 ms with nothing sent.
    EXPECT_EQ(receive_code(packet, 0), 110);
    EXPECT_EQ(receive_code(packet, 100), 110);
    // A datagram that arrives while the wait goes on ends it.
    std::thread late([this] {
        usleep(200000);
        peer_.send_to(datagram(20, 20, 5, 3), port_);
    });
    EXPECT_EQ(receive_code(packet, 5000), 0);
    late.join();
    EXPECT_EQ(packet.header().identifier, 3);
}

TEST_F(RadiusSocketTest, WaitingReceiveTakesTheReplyAtTheWakeUpItBrings) {
    // The reply comes well after the wait began: a wait that looked at the queue in steps
    // would look many times, one woken by the reply looks once.
    std::thread reply([this] {
        // Sending only after the "Waiting" log line ensures the reply arrives while receive is
        // blocked, not before it starts.
        if (wait_for_message(log_, "RadiusSocket: Waiting for RADIUS raw data")) {
            usleep(100000);
            peer_.send_to(datagram(20, 20, 5, 9), port_);
        }
    });
    const unsigned long before = socket_.wait_rounds();
    RadiusPacket packet;
    EXPECT_EQ(receive_code(packet, 5000), 0);
    reply.join();
    EXPECT_EQ(packet.header().identifier, 9);
    // A single round means the wait woke once, at the reply's broadcast.
    EXPECT_EQ(socket_.wait_rounds() - before, 1u);
}

TEST_F(RadiusSocketTest, NothingIsQueuedWhileNoReplyIsAwaited) {
    socket_.set_no_reply();
    for (int i = 0; i < 3; ++i) peer_.send_to(datagram(20, 20), port_);
    // Three success lines prove that the thread read all three datagrams before the queue is
    // checked.
    ASSERT_TRUE(wait_for_message(log_, "RadiusSocket: RADIUS packet successfully received", 3));
    RadiusPacket packet;
    EXPECT_EQ(receive_code(packet, 0), 110);
}

TEST_F(RadiusSocketTest, EmptySecretSendsTheAuthenticatorThePacketHolds) {
    RadiusPacket packet;
    packet.set_code(4);
    packet.header().identifier = 5;
    for (int i = 0; i < 16; ++i) packet.authenticator()[i] = static_cast<uint8_t>(i + 1);
    packet.add_string(0, 44, "s");
    socket_.send(packet, loopback(peer_.port()), "");
    const Bytes sent = peer_.receive(5000);
    // 20 header bytes plus attribute 44 with a 1-byte value (type, length, "s") give 23.
    ASSERT_EQ(sent.size(), 23u);
    EXPECT_EQ(Bytes(sent.begin() + 4, sent.begin() + 20),
              Bytes(packet.authenticator(), packet.authenticator() + 16));
    EXPECT_EQ(
        Bytes(socket_.last_request_authenticator(), socket_.last_request_authenticator() + 16),
        Bytes(packet.authenticator(), packet.authenticator() + 16));
    // A packet that cannot be packed is refused with its code.
    RadiusPacket plain;
    // With an empty secret, packing this attribute fails with 74, which send throws unchanged.
    plain.add_string(0, 2, "password");
    try {
        socket_.send(plain, loopback(peer_.port()), "");
        ADD_FAILURE() << "no exception";
    } catch (int code) {
        EXPECT_EQ(code, 74);
    }
}

TEST(RadiusSocketPeer, AccountingRequestGetsAVerifiableReply) {
    feedtest::RadiusPeer peer;
    REQUIRE_RADIUS_PEER(peer);
    RadiusSocket socket;
    // open() leaves the socket unbound; the kernel assigns a port at sendto, and the reply comes
    // back to it.
    socket.open();
    ASSERT_EQ(socket.start(), 0);
    RadiusPacket request;
    request.set_code(4);
    request.header().identifier = 200;
    request.add_int(0, 40, 1);
    request.add_string(0, 44, "socket-" + std::to_string(getpid()));
    request.add_string(0, 32, "feedcollect");
    sockaddr_in server = loopback(static_cast<uint16_t>(peer.port));
    // The loopback address only supplies family and port; the peer's host replaces the address.
    inet_aton(peer.host.c_str(), &server.sin_addr);
    socket.send(request, server, peer.secret);
    RadiusPacket reply;
    sockaddr_in from{};
    ASSERT_NO_THROW(socket.receive(reply, from, 5000));
    EXPECT_EQ(reply.header().code, 5);
    EXPECT_EQ(reply.header().identifier, 200);
    EXPECT_EQ(from.sin_port, server.sin_port);
    EXPECT_EQ(reply.verify_response_authenticator(socket.last_request_authenticator(),
                                                  peer.secret.c_str()),
              0);
    // The packet object's own authenticator does not verify the reply, so only the copy kept by
    // send matches what was sent.
    EXPECT_NE(reply.verify_response_authenticator(request.authenticator(), peer.secret.c_str()), 0);
}

}  // namespace
