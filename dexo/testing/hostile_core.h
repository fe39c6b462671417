// HostileCore: a small core on 127.0.0.1 for the tests of the link's bounds. It opens one
// session as a core does (the session init, an accept that names the SSL type, the server's
// side of the handshake), acknowledges one call, reads its parameter packet unless it is deaf,
// and then misbehaves in the one way it was made for. Over TLS it speaks anonymous
// Diffie-Hellman TLS 1.2 (SSL type 2), which is where a core can ask for a renegotiation, or
// TLS 1.3 with a certificate (SSL type 3), which is where it can send key updates.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace WYN {

class HostileCore {
  public:
    enum class Fault {
        // The answer's first packet, then rc_data packets without attr_end, 5,000 to a write,
        // as fast as the socket takes them, until the client goes.
        flood,
        // Acknowledges the call and reads nothing more; its receive buffer is 4 kB.
        deaf,
        // A HelloRequest just before the complete answer, then nothing, and nothing read
        // until the client's terminate.
        renegotiate,
        // The complete answer and one byte more, in one segment; the core stays.
        stray_byte,
        // The complete answer, one byte more and the hang-up (over TLS with close_notify), in
        // one segment.
        stray_byte_and_hang_up,
        // The complete answer, then the first three bytes of a packet and the hang-up, in one
        // segment.
        hang_up_behind_data,
        // TLS: the complete answer, a HelloRequest (a record without data) and the hang-up
        // without close_notify, in one segment.
        hang_up_behind_a_record,
        // TLS 1.3: the answer's first packet, then key updates (records without data) as fast
        // as the socket takes them, until the client goes.
        key_update_flood,
    };

    // ssl_type 0: in the clear; 2: anonymous TLS 1.2; 3: TLS 1.3 with that certificate and key
    // (PEM files). Check ok() before use.
    HostileCore(Fault fault, int ssl_type, const std::string& certificate = "",
                const std::string& key = "");
    ~HostileCore();
    HostileCore(const HostileCore&) = delete;
    HostileCore& operator=(const HostileCore&) = delete;

    bool ok() const { return listener_ >= 0 && ctx_ok_; }
    uint16_t port() const { return port_; }
    // Stops the core, once the client is done with it, and says what went wrong on the core's
    // side before its fault was under way (empty when nothing did).
    std::string error();

    // The answer: one int, 7, in a packet with attr_end.
    static constexpr int answer_value = 7;

  private:
    void serve();
    bool open_session(int fd);
    bool start_tls(int fd);
    bool read_packet(int fd, std::string& packet);
    bool write_all(int fd, const std::string& bytes);
    void misbehave(int fd);
    // Until the client hangs up or the core is stopped, reading nothing.
    void wait_for_hang_up(int fd);
    void stop();

    Fault fault_;
    int ssl_type_;
    int listener_ = -1;
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ctx_ok_ = true;
    std::atomic<bool> stop_{false};
    std::atomic<int> connection_{-1};
    std::string error_;
    std::thread thread_;
};

}  // namespace WYN
