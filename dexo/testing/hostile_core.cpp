// A core that opens a session and then misbehaves in one way, for the tests of the link's bounds.
#include "dexo/testing/hostile_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dexo/rpc2_packet.h"
#include "dexo/socket_bio.h"

namespace WYN {

namespace {

// Serializes into a 65535-byte stack buffer; an empty string when serialize reports anything but
// 0.
std::string bytes_of(const RPC2Packet& p) {
    uint8_t buffer[65535];
    size_t n = 0;
    return p.serialize(buffer, sizeof buffer, n) == 0
               ? std::string(reinterpret_cast<const char*>(buffer), n)
               : std::string();
}

// One rc_data packet holding value; end adds attr_end, which marks the answer's last packet.
std::string data_packet(int value, bool end) {
    RPC2Packet p;
    p.set_code(rc_data);
    p.put_int(attr_data, value);
    if (end) {
        p.put_int(attr_end, 0);
    }
    return bytes_of(p);
}

}  // namespace

HostileCore::HostileCore(Fault fault, int ssl_type, const std::string& certificate,
                         const std::string& key)
    : fault_(fault), ssl_type_(ssl_type) {
    // Type 3 takes TLS 1.3 at least, with the given PEM certificate and key; any other nonzero
    // type gets anonymous Diffie-Hellman on TLS 1.2 only. Type 0 makes no context, and ctx_ok_
    // keeps its true.
    if (ssl_type_ == 3) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        ctx_ok_ = ctx_ != nullptr && SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_use_certificate_file(ctx_, certificate.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    } else if (ssl_type_ != 0) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        ctx_ok_ = ctx_ != nullptr;
        if (ctx_ok_) {
            // The ADH suites authenticate nobody, so they are only offered at security level 0.
            SSL_CTX_set_security_level(ctx_, 0);
            SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
            ctx_ok_ =
                SSL_CTX_set_cipher_list(ctx_, "ADH-AES256-GCM-SHA384:ADH-AES128-GCM-SHA256") == 1 &&
                SSL_CTX_set_dh_auto(ctx_, 1) == 1;
        }
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        return;
    }
    if (fault_ == Fault::deaf) {
        // Taken over by the accepted socket: the client's writes fill it soon.
        int size = 4096;
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // Port 0 on loopback: the kernel picks a free port, which getsockname reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
    // The thread starts only after everything else succeeded, so a core that fails ok() has no
    // thread to join.
    thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the context is freed, since serve may still hold an SSL made from
// it.
HostileCore::~HostileCore() {
    stop();
    if (listener_ >= 0) {
        close(listener_);
    }
    SSL_CTX_free(ctx_);
}

// May run more than once: the join happens only while the thread is joinable.
void HostileCore::stop() {
    stop_ = true;
    const int fd = connection_;
    if (fd >= 0) {
        // Wakes a write that the client no longer takes.
        shutdown(fd, SHUT_RDWR);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The join in stop comes before the read, so error_ is read only after serve's last write to it.
std::string HostileCore::error() {
    stop();
    return error_;
}

void HostileCore::serve() {
    // The accept waits in steps, so that a test that never connects still ends.
    pollfd p{};
    p.fd = listener_;
    p.events = POLLIN;
    // A poll error also leaves the loop, and accept then reports it.
    while (!stop_ && poll(&p, 1, 50) == 0) {
    }
    if (stop_) {
        return;
    }
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        error_ = "accept";
        return;
    }
    // Published so that stop, on the test's thread, can shut the socket down.
    connection_ = fd;
    if (open_session(fd)) {
        misbehave(fd);
    }
    // Cleared before close, so that stop never shuts down this number once it may belong to
    // another descriptor.
    connection_ = -1;
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    close(fd);
}

bool HostileCore::open_session(int fd) {
    RPC2Packet init;
    init.set_code(rc_session_init);
    // The same 16 bytes serve as session id and challenge; the client's reply is read but not
    // checked.
    const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    init.put(attr_session_id, id, sizeof id);
    init.put(attr_challenge, id, sizeof id);
    std::string request;
    if (!write_all(fd, bytes_of(init)) || !read_packet(fd, request)) {
        error_ = "session init";
        return false;
    }
    RPC2Packet accept;
    accept.set_code(rc_access_accept);
    accept.put_int(attr_ssl_type, ssl_type_);
    if (!write_all(fd, bytes_of(accept))) {
        error_ = "accept";
        return false;
    }
    if (ssl_type_ != 0 && !start_tls(fd)) {
        error_ = "handshake";
        return false;
    }
    // The call, its acknowledgment, and its parameters unless the core reads nothing more.
    std::string call;
    if (!read_packet(fd, call) || call.size() < 12) {
        error_ = "call";
        return false;
    }
    RPC2Packet ack;
    ack.set_code(rc_data);
    int function = 0;
    // The function is bytes 8 to 11 of the call, big-endian: 00 00 01 2C gives 300.
    for (int i = 8; i < 12; ++i) {
        function = (function << 8) | static_cast<uint8_t>(call[i]);
    }
    ack.put_int(attr_function, function);
    if (!write_all(fd, bytes_of(ack))) {
        error_ = "acknowledgment";
        return false;
    }
    std::string params;
    // The deaf core leaves the parameters unread, so they pile up in its 4 kB receive buffer.
    if (fault_ != Fault::deaf && !read_packet(fd, params)) {
        error_ = "parameters";
        return false;
    }
    return true;
}

bool HostileCore::start_tls(int fd) {
    ssl_ = SSL_new(ctx_);
    // The link's own BIO: a write to a client that has gone raises no SIGPIPE.
    BIO* bio = ssl_ != nullptr ? new_socket_bio(fd) : nullptr;
    if (bio == nullptr) {
        return false;
    }
    // The SSL owns the BIO from here and frees it in SSL_free; the descriptor stays open until
    // serve closes it.
    SSL_set_bio(ssl_, bio, bio);
    return SSL_accept(ssl_) == 1;
}

// Reads the 4-byte header, then takes bytes 2 and 3, big-endian, as the whole packet's length,
// header included: 00 0A means 10 bytes, 6 more. A length below 4 cannot hold the header and
// fails. No read asks for more than is left, so the next packet stays unread. A result of 0 or
// less, end or error, fails.
bool HostileCore::read_packet(int fd, std::string& packet) {
    packet.clear();
    size_t want = 4;
    while (packet.size() < want) {
        char buffer[4096];
        const size_t n = std::min(sizeof buffer, want - packet.size());
        const int r = ssl_ != nullptr ? SSL_read(ssl_, buffer, static_cast<int>(n))
                                      : static_cast<int>(recv(fd, buffer, n, 0));
        if (r <= 0) {
            return false;
        }
        packet.append(buffer, static_cast<size_t>(r));
        if (want == 4 && packet.size() == 4) {
            want = (static_cast<size_t>(static_cast<uint8_t>(packet[2])) << 8) |
                   static_cast<uint8_t>(packet[3]);
            if (want < 4) {
                return false;
            }
        }
    }
    return true;
}

// Loops over partial writes; in the clear MSG_NOSIGNAL turns a gone client into a failed send, not
// SIGPIPE.
bool HostileCore::write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const int r = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + done,
                                                  static_cast<int>(bytes.size() - done))
                                      : static_cast<int>(send(fd, bytes.data() + done,
                                                              bytes.size() - done, MSG_NOSIGNAL));
        if (r <= 0) {
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

void HostileCore::wait_for_hang_up(int fd) {
    pollfd p{};
    p.fd = fd;
    // Only a hang-up is asked for, so data from the client does not end the wait; POLLERR and
    // POLLHUP are reported anyway, and a poll error also returns.
    p.events = POLLRDHUP;
    while (!stop_) {
        if (poll(&p, 1, 50) != 0) {
            return;
        }
    }
}

void HostileCore::misbehave(int fd) {
    const std::string answer = data_packet(answer_value, true);
    int one = 1;
    int zero = 0;
    switch (fault_) {
        case Fault::flood: {
            const std::string more = data_packet(1, false);
            std::string burst;
            // 5,000 packets are concatenated into one buffer, so each write_all call hands the
            // socket that many packets at once.
            for (int i = 0; i < 5000; ++i) {
                burst += more;
            }
            // The first packet has no attr_end, so the client keeps waiting for the answer's end.
            if (!write_all(fd, data_packet(answer_value, false) + burst)) {
                error_ = "answer";
                return;
            }
            // Until the client hangs up: then a write fails.
            while (!stop_ && write_all(fd, burst)) {
            }
            // The loop ends on a failed write, and clearing drops the OpenSSL errors it queued on
            // this thread.
            ERR_clear_error();
            return;
        }
        case Fault::deaf:
            wait_for_hang_up(fd);
            return;
        case Fault::key_update_flood:
            // SSL_key_update only queues the update; SSL_do_handshake sends it.
            if (ssl_ == nullptr || !write_all(fd, data_packet(answer_value, false))) {
                error_ = "answer";
                return;
            }
            // Until the client hangs up: then a write fails.
            while (!stop_ && SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 &&
                   SSL_do_handshake(ssl_) == 1) {
            }
            ERR_clear_error();
            return;
        case Fault::renegotiate:
            // SSL_renegotiate schedules the HelloRequest and SSL_do_handshake sends it, before any
            // of the answer.
            if (ssl_ == nullptr || SSL_renegotiate(ssl_) != 1 || SSL_do_handshake(ssl_) != 1) {
                error_ = "hello request";
                return;
            }
            if (!write_all(fd, answer)) {
                error_ = "answer";
                return;
            }
            wait_for_hang_up(fd);
            ERR_clear_error();
            return;
        case Fault::hang_up_behind_a_record:
            // TCP_CORK holds every byte until it is cleared, so the answer, the HelloRequest and
            // the FIN leave together.
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
            if (ssl_ == nullptr || !write_all(fd, answer) || SSL_renegotiate(ssl_) != 1 ||
                SSL_do_handshake(ssl_) != 1) {
                error_ = "answer and hello request";
                return;
            }
            // A plain SHUT_WR without SSL_shutdown: the hang-up carries no close_notify.
            shutdown(fd, SHUT_WR);
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
            wait_for_hang_up(fd);
            ERR_clear_error();
            return;
        case Fault::stray_byte:
        case Fault::stray_byte_and_hang_up:
        case Fault::hang_up_behind_data: {
            // All of it in one segment: the client finds the answer and what follows together.
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
            // Three bytes are only part of a header, whose length alone takes four; the other
            // faults add one "x".
            const std::string after =
                fault_ == Fault::hang_up_behind_data ? answer.substr(0, 3) : std::string("x");
            // In the clear the extra bytes go in the answer's own send; over TLS they go in a
            // second SSL_write, so they form a record of their own.
            if (!write_all(fd, answer + (ssl_ != nullptr ? std::string() : after)) ||
                (ssl_ != nullptr && !write_all(fd, after))) {
                error_ = "answer";
                return;
            }
            if (fault_ == Fault::stray_byte) {
                // Clearing the cork sends what it held; this core then stays until the client
                // hangs up.
                setsockopt(fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
                wait_for_hang_up(fd);
                return;
            }
            if (ssl_ != nullptr) {
                // The close_notify comes before the FIN, still inside the cork.
                SSL_shutdown(ssl_);
            }
            shutdown(fd, SHUT_WR);
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
            wait_for_hang_up(fd);
            return;
        }
    }
}

}  // namespace WYN
