// A hostile core: renegotiation or KeyUpdate over TLS, a flood, a deaf core, or bytes, records
// (some sealed here, which the library has no call for) and a hang-up behind the answer.
#include "tests/support/hostile_tls_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace WYN {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kVersion = 35;
constexpr uint8_t kSessionInit = 192, kAccessRequest = 193, kAccessAccept = 194;
constexpr uint8_t kData = 200, kCall = 201, kSessionClose = 203;
constexpr uint8_t kAttrLoginType = 1, kAttrFunction = 3, kAttrEnd = 4, kAttrData = 5;
constexpr uint8_t kAttrSessionId = 6, kAttrChallenge = 8, kAttrSslType = 10;
// A client's parameters are taken as complete once it has sent nothing for this long: the
// core knows no function's layout. A late parameter packet is skipped as one outside a call.
constexpr int kParameterQuietMs = 200;
// What a core that reads nothing holds of the client's bytes.
constexpr int kDeafReceiveBuffer = 4096;
// KeyUpdate messages sent with one write.
constexpr int kKeyUpdateBatch = 1000;
// Packets of a flood sent with one write.
constexpr int kFloodBurst = 5000;
// How long a core in the mode behind_answer holds the link, reading nothing, before it resets.
constexpr int kResetAfterMs = 50;
// A slow reader's KeyUpdates, and how long it reads nothing.
constexpr int kSlowReaderKeyUpdates = 5000;
constexpr int kSlowReaderQuietMs = 1000;
// The records that carry a ticket too large for one, and what makes it so large.
constexpr int kCutTicketRecord = 512;
constexpr int kCutTicketAppData = 1500;

void put_u16(std::string& out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

void put_u32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void put_u64(std::string& out, uint64_t v) {
    put_u32(out, static_cast<uint32_t>(v >> 32));
    put_u32(out, static_cast<uint32_t>(v));
}

std::string int_bytes(long v) {
    std::string out;
    put_u32(out, static_cast<uint32_t>(v));
    return out;
}

// One Dexo packet: its code and attributes (code, data) in the order given.
struct Packet {
    uint8_t code = 0;
    std::vector<std::pair<uint8_t, std::string>> attrs;

    std::string bytes() const {
        std::string body;
        for (const auto& a : attrs) {
            body += static_cast<char>(a.first);
            body += '\0';
            put_u16(body, static_cast<unsigned>(a.second.size() + 4));
            body += a.second;
        }
        std::string out;
        out += static_cast<char>(code);
        out += static_cast<char>(kVersion);
        put_u16(out, static_cast<unsigned>(body.size() + 4));
        return out + body;
    }

    const std::string* find(uint8_t c) const {
        for (const auto& a : attrs)
            if (a.first == c)
                return &a.second;
        return nullptr;
    }

    // Every read checks the bytes that remain first.
    static bool parse(const std::string& b, Packet* out) {
        if (b.size() < 4)
            return false;
        out->code = static_cast<uint8_t>(b[0]);
        out->attrs.clear();
        size_t pos = 4;
        while (pos < b.size()) {
            if (b.size() - pos < 4)
                return false;
            const size_t n =
                (static_cast<uint8_t>(b[pos + 2]) << 8) | static_cast<uint8_t>(b[pos + 3]);
            if (n < 4 || n > b.size() - pos)
                return false;
            out->attrs.emplace_back(static_cast<uint8_t>(b[pos]), b.substr(pos + 4, n - 4));
            pos += n;
        }
        return true;
    }
};

std::string item_bytes(const HostileTlsCore::Item& item) {
    std::string out;
    switch (item.type) {
        case 'i':
        case 't':
            put_u32(out, static_cast<uint32_t>(std::strtol(item.text.c_str(), nullptr, 10)));
            break;
        case 'l':
            put_u64(out, static_cast<uint64_t>(std::strtoll(item.text.c_str(), nullptr, 10)));
            break;
        case 'd': {
            const double d = std::strtod(item.text.c_str(), nullptr);
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            put_u64(out, bits);
            break;
        }
        default:
            out = item.text;
    }
    return out;
}

int ms_left(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// What one connection saw after its hostile step, and what its TLS session has written under
// its current keys; the message callback fills it.
struct Watch {
    bool after_handshake = false;
    HostileTlsCore::Renegotiation renegotiation = HostileTlsCore::Renegotiation::none;
    // For a record sealed here (seal_record): the records written under the current write keys,
    // which is the next one's sequence number, and over TLS 1.3 the secret of those keys.
    uint64_t written = 0;
    std::string secret;
};

// The connection's Watch, for the callbacks and steps that get only its SSL.
int watch_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n) == nullptr)
        return std::string();
    return std::string(reinterpret_cast<char*>(out), n);
}

// TLS 1.3's HKDF-Expand-Label with an empty context, for at most one hash's length.
std::string expand_label(const EVP_MD* md, const std::string& secret, const std::string& label,
                         size_t n) {
    std::string info;
    put_u16(info, static_cast<unsigned>(n));
    info += static_cast<char>(6 + label.size());
    info += "tls13 " + label;
    info += '\0';
    return hmac(md, secret, info + '\x01').substr(0, n);
}

void watch_messages(int write_p, int version, int content_type, const void* buf, size_t len,
                    SSL* ssl, void* arg) {
    Watch* w = static_cast<Watch*>(arg);
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    if (write_p) {
        // The write keys change behind TLS 1.2's ChangeCipherSpec, TLS 1.3's Finished and each
        // KeyUpdate. The library tells a record's header before the message in it, so the count
        // set to 0 at that message begins with the next record.
        if (content_type == SSL3_RT_HEADER) {
            ++w->written;
        } else if (content_type == SSL3_RT_CHANGE_CIPHER_SPEC && version != TLS1_3_VERSION) {
            w->written = 0;
        } else if (content_type == SSL3_RT_HANDSHAKE && version == TLS1_3_VERSION && len > 0 &&
                   (b[0] == SSL3_MT_FINISHED || b[0] == SSL3_MT_KEY_UPDATE)) {
            w->written = 0;
            const EVP_MD* md = SSL_CIPHER_get_handshake_digest(SSL_get_current_cipher(ssl));
            if (b[0] == SSL3_MT_KEY_UPDATE && md != nullptr && !w->secret.empty())
                w->secret = expand_label(md, w->secret, "traffic upd",
                                         static_cast<size_t>(EVP_MD_get_size(md)));
        }
        return;
    }
    if (!w->after_handshake || len == 0)
        return;
    if (content_type == SSL3_RT_HANDSHAKE && b[0] == SSL3_MT_CLIENT_HELLO)
        w->renegotiation = HostileTlsCore::Renegotiation::client_hello;
    else if (content_type == SSL3_RT_ALERT && len == 2 && b[1] == SSL_AD_NO_RENEGOTIATION)
        w->renegotiation = HostileTlsCore::Renegotiation::refused;
}

// The connection's bytes, in the clear or through TLS, each wait ending at `end` or when the
// core stops.
class Link {
  public:
    Link(int fd, Clock::time_point end, const std::atomic<bool>& stopping)
        : fd_(fd), end_(end), stopping_(stopping) {}
    ~Link() { SSL_free(ssl_); }

    SSL* ssl() const { return ssl_; }
    int fd() const { return fd_; }
    bool hung_up() const { return hung_up_; }
    bool timed_out() const { return !hung_up_ && ms_left(end_) == 0; }
    // Whether a step that never has to wait may go on: neither the end nor a stop has come.
    bool going() const { return !stopping_ && ms_left(end_) > 0; }

    // Waits for the events within the end (and within quiet_ms, when that is 0 or more), in
    // steps so that a stop is seen; false when the end came or the core stops.
    bool wait(short events, int quiet_ms = -1) {
        Clock::time_point until = end_;
        if (quiet_ms >= 0)
            until = std::min(until, Clock::now() + std::chrono::milliseconds(quiet_ms));
        for (;;) {
            const int left = ms_left(until);
            if (left == 0 || stopping_)
                return false;
            pollfd p{fd_, events, 0};
            const int r = poll(&p, 1, std::min(left, 100));
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
        }
    }

    bool start_tls(SSL_CTX* ctx, Watch* watch) {
        ssl_ = SSL_new(ctx);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 ||
            SSL_set_ex_data(ssl_, watch_index(), watch) != 1)
            return false;
        SSL_set_msg_callback(ssl_, watch_messages);
        SSL_set_msg_callback_arg(ssl_, watch);
        for (;;) {
            const int r = SSL_accept(ssl_);
            if (r == 1)
                return true;
            if (!wait_for(SSL_get_error(ssl_, r)))
                return false;
        }
    }

    // An SSL step that wants to read or write waits for it; false on any other failure.
    bool wait_for(int ssl_error) {
        if (ssl_error == SSL_ERROR_WANT_READ)
            return wait(POLLIN);
        if (ssl_error == SSL_ERROR_WANT_WRITE)
            return wait(POLLOUT);
        if (ssl_error == SSL_ERROR_ZERO_RETURN || ssl_error == SSL_ERROR_SYSCALL)
            hung_up_ = true;
        return false;
    }

    // Bytes as they are, past the TLS session (its records made elsewhere).
    bool write_raw(const std::string& data) {
        SSL* ssl = ssl_;
        ssl_ = nullptr;
        const bool ok = write_all(data);
        ssl_ = ssl;
        return ok;
    }

    bool write_all(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            if (ssl_ != nullptr) {
                size_t n = 0;
                if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n) == 1) {
                    done += n;
                } else if (!wait_for(SSL_get_error(ssl_, 0))) {
                    return false;
                }
                continue;
            }
            const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                hung_up_ = true;
                return false;
            } else if (!wait(POLLOUT)) {
                return false;
            }
        }
        return true;
    }

    // Up to n bytes; 0 when the end came or the link ended. A quiet_ms of 0 or more ends the
    // wait for the first byte after that long.
    size_t read_some(char* buf, size_t n, int quiet_ms = -1) {
        for (;;) {
            if (ssl_ != nullptr && SSL_pending(ssl_) == 0 && !wait(POLLIN, quiet_ms))
                return 0;
            if (ssl_ != nullptr) {
                size_t got = 0;
                if (SSL_read_ex(ssl_, buf, n, &got) == 1)
                    return got;
                const int e = SSL_get_error(ssl_, 0);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                    continue;
                if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL)
                    hung_up_ = true;
                return 0;
            }
            if (!wait(POLLIN, quiet_ms))
                return 0;
            const ssize_t got = recv(fd_, buf, n, 0);
            if (got > 0)
                return static_cast<size_t>(got);
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                hung_up_ = true;
                return 0;
            }
        }
    }

    bool read_exact(std::string& out, size_t n, int quiet_ms) {
        char buf[4096];
        while (n > 0) {
            const size_t got = read_some(buf, n < sizeof buf ? n : sizeof buf, quiet_ms);
            if (got == 0)
                return false;
            out.append(buf, got);
            n -= got;
            quiet_ms = -1;  // a packet once begun is read whole
        }
        return true;
    }

    // The next packet; false when none came (within quiet_ms, when that is 0 or more).
    bool read_packet(Packet* p, int quiet_ms = -1) {
        std::string b;
        if (!read_exact(b, 4, quiet_ms))
            return false;
        const size_t n = (static_cast<uint8_t>(b[2]) << 8) | static_cast<uint8_t>(b[3]);
        return n >= 4 && read_exact(b, n - 4, -1) && Packet::parse(b, p);
    }

    // Reads and drops what comes until the client hangs up or the end; with TLS the records
    // are taken apart (so the message callback sees them) while nothing goes back.
    void drain() {
        char buf[16384];
        while (read_some(buf, sizeof buf) > 0) {
        }
        if (hung_up_ || ssl_ == nullptr)
            return;
        // The TLS session failed (the client's alert, say): the raw bytes from here on.
        SSL_free(ssl_);
        ssl_ = nullptr;
        while (read_some(buf, sizeof buf) > 0) {
        }
    }

  private:
    int fd_;
    Clock::time_point end_;
    const std::atomic<bool>& stopping_;
    SSL* ssl_ = nullptr;
    bool hung_up_ = false;
};

// The steps behind the answer by name, for the program's options.
const struct {
    HostileTlsCore::Behind step;
    const char* name;
} kBehindNames[] = {
    {HostileTlsCore::Behind::byte, "byte"},
    {HostileTlsCore::Behind::byte_in_the_answers_record, "byte_in_the_answers_record"},
    {HostileTlsCore::Behind::key_update, "key_update"},
    {HostileTlsCore::Behind::key_update_requested, "key_update_requested"},
    {HostileTlsCore::Behind::ticket, "ticket"},
    {HostileTlsCore::Behind::hello_request, "hello_request"},
    {HostileTlsCore::Behind::close_notify, "close_notify"},
    {HostileTlsCore::Behind::header_part, "header_part"},
    {HostileTlsCore::Behind::record_part, "record_part"},
    {HostileTlsCore::Behind::broken_record, "broken_record"},
    {HostileTlsCore::Behind::ticket_first_record, "ticket_first_record"},
    {HostileTlsCore::Behind::ticket_header_part, "ticket_header_part"},
    {HostileTlsCore::Behind::key_update_header_part, "key_update_header_part"},
    {HostileTlsCore::Behind::hello_request_header_part, "hello_request_header_part"},
    {HostileTlsCore::Behind::no_renegotiation_alert, "no_renegotiation_alert"},
};

bool tls13_step(HostileTlsCore::Behind b) {
    return b == HostileTlsCore::Behind::key_update ||
           b == HostileTlsCore::Behind::key_update_requested ||
           b == HostileTlsCore::Behind::ticket ||
           b == HostileTlsCore::Behind::ticket_first_record ||
           b == HostileTlsCore::Behind::ticket_header_part ||
           b == HostileTlsCore::Behind::key_update_header_part;
}

bool tls12_step(HostileTlsCore::Behind b) {
    return b == HostileTlsCore::Behind::hello_request ||
           b == HostileTlsCore::Behind::hello_request_header_part ||
           b == HostileTlsCore::Behind::no_renegotiation_alert;
}

bool any_step(const HostileTlsCore::Options& o, bool (*which)(HostileTlsCore::Behind)) {
    return std::any_of(o.behind.begin(), o.behind.end(), which) ||
           std::any_of(o.before.begin(), o.before.end(), which);
}

// Whether the core's steps need TLS 1.3.
bool needs_tls13(const HostileTlsCore::Options& o) {
    using Mode = HostileTlsCore::Mode;
    return o.mode == Mode::key_update || o.mode == Mode::key_update_flood ||
           o.mode == Mode::key_update_slow_reader ||
           (o.mode == Mode::behind_answer && any_step(o, tls13_step));
}

// Whether the steps behind the answer need TLS: any but a byte.
bool steps_need_tls(const HostileTlsCore::Options& o) {
    return o.mode == HostileTlsCore::Mode::behind_answer &&
           any_step(o, [](HostileTlsCore::Behind b) {
               return b != HostileTlsCore::Behind::byte &&
                      b != HostileTlsCore::Behind::byte_in_the_answers_record;
           });
}

// The tickets of a connection whose app data is set carry that much more data, so that one
// ticket spans several records.
int ticket_with_app_data(SSL* ssl, void*) {
    if (SSL_get_app_data(ssl) == nullptr)
        return 1;
    const std::string data(kCutTicketAppData, 'T');
    return SSL_SESSION_set1_ticket_appdata(SSL_get0_session(ssl), data.data(), data.size());
}

// TLS 1.3: the server's first application traffic secret, from the library's key log line
// "SERVER_TRAFFIC_SECRET_0 <client random> <secret>" (hexadecimal).
void note_write_secret(const SSL* ssl, const char* line) {
    static const char kLabel[] = "SERVER_TRAFFIC_SECRET_0 ";
    Watch* w = static_cast<Watch*>(SSL_get_ex_data(ssl, watch_index()));
    if (w == nullptr || std::strncmp(line, kLabel, sizeof kLabel - 1) != 0)
        return;
    const char* hex = std::strchr(line + sizeof kLabel - 1, ' ');
    if (hex == nullptr)
        return;
    w->secret.clear();
    for (++hex; std::isxdigit(static_cast<unsigned char>(hex[0])) &&
                std::isxdigit(static_cast<unsigned char>(hex[1]));
         hex += 2)
        w->secret += static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16));
}

SSL_CTX* make_context(const HostileTlsCore::Options& o, std::string* error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        *error = "SSL_CTX_new failed";
        return nullptr;
    }
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_dh_auto(ctx, 1);
    SSL_CTX_set_keylog_callback(ctx, note_write_secret);
    if (o.ssl_type == 3) {
        const int version = needs_tls13(o) ? TLS1_3_VERSION : TLS1_2_VERSION;
        SSL_CTX_set_min_proto_version(ctx, version);
        SSL_CTX_set_max_proto_version(ctx, version);
        SSL_CTX_set_session_ticket_cb(ctx, ticket_with_app_data, nullptr, nullptr);
        if (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            *error = "certificate or key not loaded: " + o.cert + ", " + o.key;
            SSL_CTX_free(ctx);
            return nullptr;
        }
    } else {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, "ADH-AES256-GCM-SHA384:ADH-AES128-GCM-SHA256");
    }
    return ctx;
}

bool needs_tls(HostileTlsCore::Mode m) {
    return m == HostileTlsCore::Mode::renegotiate || m == HostileTlsCore::Mode::key_update ||
           m == HostileTlsCore::Mode::key_update_flood ||
           m == HostileTlsCore::Mode::hang_up_behind_a_record ||
           m == HostileTlsCore::Mode::key_update_slow_reader;
}

// A HelloRequest; the server's handshake step ends once the request is out, it does not wait
// for the client's hello.
bool ask_renegotiation(Link& link) {
    SSL* ssl = link.ssl();
    if (SSL_renegotiate(ssl) != 1)
        return false;
    int r;
    while ((r = SSL_do_handshake(ssl)) != 1) {
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_WRITE || !link.wait(POLLOUT))
            return false;
    }
    return true;
}

// KeyUpdate messages without end, of the type asked, until a write fails (the client went) or
// the end. They are made a batch at a time in memory and sent with one write, faster than a
// client takes them apart, so that one is always waiting at the client. The count that went out.
long flood_key_updates(Link& link, int type) {
    SSL* ssl = link.ssl();
    BIO* batch = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, batch);
    long sent = 0;
    bool going = true;
    while (going && link.going()) {
        for (int i = 0; i < kKeyUpdateBatch && going; ++i) {
            going = SSL_key_update(ssl, type) == 1 && SSL_do_handshake(ssl) == 1;
            sent += going;
        }
        char* bytes = nullptr;
        const long n = BIO_get_mem_data(batch, &bytes);
        going = going && link.write_raw(std::string(bytes, static_cast<size_t>(n)));
        (void)BIO_reset(batch);
    }
    ERR_clear_error();
    return sent;
}

// KeyUpdate messages that ask for one back and the answer behind them, all made at once; the
// core reads nothing for kSlowReaderQuietMs while it writes what the socket takes, then reads
// (the library takes apart the client's KeyUpdates) as it writes the rest. False when the
// client went or the end came first. The count of KeyUpdates that went out.
bool key_updates_to_a_slow_reader(Link& link, const std::string& answer, long* sent) {
    SSL* ssl = link.ssl();
    BIO* made = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, made);
    while (*sent < kSlowReaderKeyUpdates && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 &&
           SSL_do_handshake(ssl) == 1)
        ++*sent;
    size_t n = 0;
    if (*sent < kSlowReaderKeyUpdates || SSL_write_ex(ssl, answer.data(), answer.size(), &n) != 1)
        return false;
    char* bytes = nullptr;
    const long made_size = BIO_get_mem_data(made, &bytes);
    const std::string out(bytes, static_cast<size_t>(made_size));
    const Clock::time_point reads_from =
        Clock::now() + std::chrono::milliseconds(kSlowReaderQuietMs);
    size_t done = 0;
    char buf[16384];
    while (done < out.size()) {
        if (!link.going())
            return false;
        const bool reading = Clock::now() >= reads_from;
        pollfd p{link.fd(), static_cast<short>(reading ? POLLIN | POLLOUT : POLLOUT), 0};
        if (poll(&p, 1, 100) < 0 && errno != EINTR)
            return false;
        if (p.revents & POLLOUT) {
            const ssize_t w = send(link.fd(), out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (w > 0)
                done += static_cast<size_t>(w);
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
                return false;
        }
        if (reading && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            size_t got = 0;
            if (SSL_read_ex(ssl, buf, sizeof buf, &got) != 1 &&
                SSL_get_error(ssl, 0) != SSL_ERROR_WANT_READ)
                return false;
        }
    }
    return true;
}

// Holds what is written in one segment from here to the uncork.
void cork(const Link& link, bool on) {
    const int v = on ? 1 : 0;
    setsockopt(link.fd(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

// A ticket too large for one record, made in memory in records of kCutTicketRecord bytes; only
// the first of them is sent. The core's session then writes to the socket again.
bool write_first_record_of_a_ticket(Link& link) {
    SSL* ssl = link.ssl();
    BIO* made = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, made);
    SSL_set_app_data(ssl, ssl);
    SSL_set_max_send_fragment(ssl, kCutTicketRecord);
    const bool ok = SSL_new_session_ticket(ssl) == 1 && SSL_do_handshake(ssl) == 1;
    SSL_set_app_data(ssl, nullptr);
    char* bytes = nullptr;
    const size_t n = static_cast<size_t>(BIO_get_mem_data(made, &bytes));
    const std::string records(bytes, n);
    SSL_set0_wbio(ssl, BIO_new_socket(link.fd(), BIO_NOCLOSE));
    if (!ok || n < 5)
        return false;
    const size_t first =
        5 + ((static_cast<uint8_t>(records[3]) << 8) | static_cast<uint8_t>(records[4]));
    // Only a ticket that needs more than one record shows the case.
    return first < n && link.write_raw(records.substr(0, first));
}

// AES-GCM of plain under the key and the 12-byte nonce, its tag appended; empty on failure.
std::string gcm_seal(const EVP_CIPHER* cipher, const std::string& key, const std::string& nonce,
                     const std::string& aad, const std::string& plain) {
    const auto in = [](const std::string& s) {
        return reinterpret_cast<const unsigned char*>(s.data());
    };
    std::string out(plain.size() + 16, '\0');
    unsigned char* o = reinterpret_cast<unsigned char*>(&out[0]);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, last = 0;
    const bool ok =
        ctx != nullptr && EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) ==
            1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, in(key), in(nonce)) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &n, in(aad), static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx, o, &n, in(plain), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, o + n, &last) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out : std::string();
}

// A record of the content type around plain, sealed with the session's write keys as its library
// would seal its next record; empty where the suite is not AES-GCM. Over TLS 1.2 the keys come
// from the master secret, over TLS 1.3 from the traffic secret that the Watch holds.
std::string seal_record(SSL* ssl, const Watch& w, uint8_t type, const std::string& plain) {
    const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
    const EVP_CIPHER* cipher = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(suite));
    const EVP_MD* md = SSL_CIPHER_get_handshake_digest(suite);
    if (cipher == nullptr || md == nullptr || EVP_CIPHER_get_mode(cipher) != EVP_CIPH_GCM_MODE)
        return std::string();
    const size_t key_size = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
    std::string record;
    std::string sequence;
    put_u64(sequence, w.written);
    if (SSL_version(ssl) == TLS1_3_VERSION) {
        if (w.secret.empty())
            return std::string();
        const std::string key = expand_label(md, w.secret, "key", key_size);
        std::string nonce = expand_label(md, w.secret, "iv", 12);
        for (size_t i = 0; i < sequence.size(); ++i) nonce[4 + i] ^= sequence[i];
        const std::string inner = plain + static_cast<char>(type);
        record = std::string("\x17\x03\x03", 3);
        put_u16(record, static_cast<unsigned>(inner.size() + 16));
        const std::string sealed = gcm_seal(cipher, key, nonce, record, inner);
        return sealed.empty() ? sealed : record + sealed;
    }
    // TLS 1.2: the key block by the PRF (P_hash) of the master secret; of it, the server's write
    // key and the 4 bytes of its nonce; the other 8 go with the record.
    unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
    const size_t master_size =
        SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof master);
    std::string randoms(2 * SSL3_RANDOM_SIZE, '\0');
    SSL_get_server_random(ssl, reinterpret_cast<unsigned char*>(&randoms[0]), SSL3_RANDOM_SIZE);
    SSL_get_client_random(ssl, reinterpret_cast<unsigned char*>(&randoms[SSL3_RANDOM_SIZE]),
                          SSL3_RANDOM_SIZE);
    const std::string secret(reinterpret_cast<char*>(master), master_size);
    const std::string seed = "key expansion" + randoms;
    std::string block, a = seed;
    while (block.size() < 2 * key_size + 8) {
        a = hmac(md, secret, a);
        block += hmac(md, secret, a + seed);
    }
    std::string aad = sequence;
    aad += static_cast<char>(type);
    aad += "\x03\x03";
    put_u16(aad, static_cast<unsigned>(plain.size()));
    const std::string sealed = gcm_seal(cipher, block.substr(key_size, key_size),
                                        block.substr(2 * key_size + 4, 4) + sequence, aad, plain);
    if (sealed.empty())
        return sealed;
    record += static_cast<char>(type);
    record += "\x03\x03";
    put_u16(record, static_cast<unsigned>(sequence.size() + sealed.size()));
    return record + sequence + sealed;
}

// A record that the core's library has no call to send, sealed here; its own session would
// give its next record the same sequence number, so nothing goes out through it after this.
bool write_sealed(Link& link, uint8_t type, const std::string& plain) {
    const Watch* w = static_cast<const Watch*>(SSL_get_ex_data(link.ssl(), watch_index()));
    const std::string record =
        w == nullptr ? std::string() : seal_record(link.ssl(), *w, type, plain);
    return !record.empty() && link.write_raw(record);
}

// One step behind the answer (byte_in_the_answers_record went with the answer); false when
// it could not be written.
bool write_behind(const HostileTlsCore::Options& options, Link& link, HostileTlsCore::Behind step) {
    using Behind = HostileTlsCore::Behind;
    SSL* ssl = link.ssl();
    // A record header: application data, TLS 1.2 on the wire (also for TLS 1.3), 32 bytes.
    const std::string header("\x17\x03\x03\x00\x20", 5);
    switch (step) {
        case Behind::byte:
        case Behind::byte_in_the_answers_record:
            return link.write_all("x");
        case Behind::key_update:
        case Behind::key_update_requested:
            return SSL_key_update(ssl, step == Behind::key_update
                                           ? SSL_KEY_UPDATE_NOT_REQUESTED
                                           : SSL_KEY_UPDATE_REQUESTED) == 1 &&
                   SSL_do_handshake(ssl) == 1;
        case Behind::ticket:
            return SSL_new_session_ticket(ssl) == 1 && SSL_do_handshake(ssl) == 1;
        case Behind::hello_request:
            return ask_renegotiation(link);
        case Behind::close_notify:
            return SSL_shutdown(ssl) >= 0;
        case Behind::header_part:
            return link.write_raw(header.substr(0, 3));
        case Behind::record_part:
            return link.write_raw(header + std::string(10, '\x5a'));
        case Behind::broken_record:
            return link.write_raw(header + std::string(32, '\x5a'));
        case Behind::ticket_first_record:
            return write_first_record_of_a_ticket(link);
        case Behind::ticket_header_part:
        case Behind::key_update_header_part:
        case Behind::hello_request_header_part: {
            // The message's type and the first bytes of its length.
            const char type = step == Behind::ticket_header_part       ? SSL3_MT_NEWSESSION_TICKET
                              : step == Behind::key_update_header_part ? SSL3_MT_KEY_UPDATE
                                                                       : SSL3_MT_HELLO_REQUEST;
            const std::string header = std::string(1, type) + std::string(3, '\0');
            return options.header_bytes >= 1 && options.header_bytes <= 3 &&
                   write_sealed(link, SSL3_RT_HANDSHAKE,
                                header.substr(0, static_cast<size_t>(options.header_bytes)));
        }
        case Behind::no_renegotiation_alert:
            return write_sealed(link, SSL3_RT_ALERT,
                                std::string{SSL3_AL_WARNING, SSL_AD_NO_RENEGOTIATION});
    }
    return false;
}

// Reads the client's packets as a core that waits for the terminate, until the client goes or
// the TLS session fails; whether the terminate came.
bool read_to_the_terminate(Link& link) {
    Packet p;
    while (link.read_packet(&p)) {
        const std::string* end = p.find(kAttrEnd);
        if (p.code == kSessionClose && end != nullptr && *end == int_bytes(6))
            return true;
    }
    return false;
}

// behind_answer: the steps before, the answer and the steps behind in one segment, so that the
// client finds them together; then nothing is read until the reset (or, when the core stays,
// the client's hang-up), or the core reads on.
const char* write_behind_answer(const HostileTlsCore::Options& options, Link& link,
                                const std::string& answer, HostileTlsCore::Outcome* o) {
    using Behind = HostileTlsCore::Behind;
    auto step = options.behind.begin();
    const bool byte_in_answer =
        step != options.behind.end() && *step == Behind::byte_in_the_answers_record;
    cork(link, true);
    for (const Behind first : options.before) {
        if (!write_behind(options, link, first))
            return "a step before the answer";
    }
    if (!link.write_all(byte_in_answer ? answer + "x" : answer))
        return "answer";
    for (step += byte_in_answer ? 1 : 0; step != options.behind.end(); ++step) {
        if (!write_behind(options, link, *step))
            return "a step behind the answer";
    }
    cork(link, false);
    ERR_clear_error();
    if (options.reads_on) {
        o->terminated = read_to_the_terminate(link);
        ERR_clear_error();
        return nullptr;
    }
    if (options.stays) {
        link.wait(POLLRDHUP);
        return nullptr;
    }
    link.wait(POLLRDHUP, kResetAfterMs);
    // Closed with its input unread and no linger: the client gets a reset.
    const linger reset{1, 0};
    setsockopt(link.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return nullptr;
}

// The hostile step of options.mode after the parameters, with the whole answer and its first
// packet (the items without attr_end) at hand; what failed before the step was done in full,
// else nullptr.
const char* misbehave(const HostileTlsCore::Options& options, Link& link, const std::string& answer,
                      const std::string& first, HostileTlsCore::Outcome* o) {
    using Mode = HostileTlsCore::Mode;
    const Mode mode = options.mode;
    SSL* ssl = link.ssl();
    switch (mode) {
        case Mode::renegotiate: {
            // The HelloRequest, then the whole answer (also where the request failed); after
            // that nothing leaves the core.
            const bool asked = ask_renegotiation(link);
            if (!link.write_all(answer))
                return asked ? "answer" : "hello request";
            SSL_set0_wbio(ssl, BIO_new(BIO_s_null()));
            link.drain();
            return asked ? nullptr : "hello request";
        }
        case Mode::key_update:
            // Never read again: each KeyUpdate asks the client for one of its own.
            o->key_updates = flood_key_updates(link, SSL_KEY_UPDATE_REQUESTED);
            return nullptr;
        case Mode::key_update_flood:
            if (!link.write_all(first))
                return "answer";
            o->key_updates = flood_key_updates(link, SSL_KEY_UPDATE_NOT_REQUESTED);
            return nullptr;
        case Mode::flood: {
            const std::string more = Packet{kData, {{kAttrData, int_bytes(1)}}}.bytes();
            std::string burst;
            for (int i = 0; i < kFloodBurst; ++i) burst += more;
            if (!link.write_all(first + burst))
                return "answer";
            // Until the client hangs up: then a write fails.
            while (link.going() && link.write_all(burst)) {
            }
            ERR_clear_error();
            return nullptr;
        }
        case Mode::hang_up_behind_a_record:
            cork(link, true);
            if (!link.write_all(answer) || !ask_renegotiation(link))
                return "answer and hello request";
            shutdown(link.fd(), SHUT_WR);
            cork(link, false);
            link.wait(POLLRDHUP);
            ERR_clear_error();
            return nullptr;
        case Mode::stray_byte:
        case Mode::stray_byte_and_hang_up:
        case Mode::hang_up_behind_data:
            // All of it in one segment: the client finds the answer and what follows together.
            cork(link, true);
            if (!link.write_all(answer) ||
                !link.write_all(mode == Mode::hang_up_behind_data ? answer.substr(0, 3) : "x"))
                return "answer";
            if (mode != Mode::stray_byte) {
                if (ssl != nullptr)
                    SSL_shutdown(ssl);
                shutdown(link.fd(), SHUT_WR);
            }
            cork(link, false);
            link.wait(POLLRDHUP);
            return nullptr;
        case Mode::behind_answer:
            return write_behind_answer(options, link, answer, o);
        case Mode::key_update_slow_reader:
            if (!key_updates_to_a_slow_reader(link, answer, &o->key_updates))
                return "key updates and answer";
            link.drain();
            ERR_clear_error();
            return nullptr;
        case Mode::deaf:
            break;  // at the ack, before any parameter
    }
    return nullptr;
}

}  // namespace

bool HostileTlsCore::Item::parse(const std::string& item, Item* out) {
    if (item.size() < 2 || item[1] != ':' || std::strchr("itdls", item[0]) == nullptr)
        return false;
    out->type = item[0];
    out->text = item.substr(2);
    return true;
}

bool HostileTlsCore::parse_behind(const std::string& name, Behind* out) {
    for (const auto& n : kBehindNames) {
        if (name == n.name) {
            *out = n.step;
            return true;
        }
    }
    return false;
}

const char* HostileTlsCore::name_of(Renegotiation r) {
    switch (r) {
        case Renegotiation::client_hello:
            return "client_hello";
        case Renegotiation::refused:
            return "refused";
        default:
            return "none";
    }
}

HostileTlsCore::HostileTlsCore(Options options) : options_(std::move(options)) {}

HostileTlsCore::~HostileTlsCore() {
    stop();
    SSL_CTX_free(ctx_);
}

int HostileTlsCore::start() {
    if (options_.ssl_type == 0) {
        if (needs_tls(options_.mode) || steps_need_tls(options_)) {
            error_ = "the mode needs TLS: SSL type 1, 2 or 3";
            return EINVAL;
        }
    } else if (options_.mode == Mode::behind_answer && needs_tls13(options_) &&
               (options_.ssl_type != 3 || any_step(options_, tls12_step))) {
        error_ = "the steps need TLS 1.3: SSL type 3, and none of TLS 1.2";
        return EINVAL;
    } else if ((ctx_ = make_context(options_, &error_)) == nullptr) {
        return EINVAL;
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (options_.mode == Mode::key_update || options_.mode == Mode::deaf ||
        options_.mode == Mode::key_update_slow_reader) {
        // Set before listen, so that the window is small from the first segment on.
        const int size = kDeafReceiveBuffer;
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error_ = std::string("listener: ") + std::strerror(errno);
        return errno != 0 ? errno : EIO;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    return 0;
}

void HostileTlsCore::stop() {
    stopping_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        conns.swap(connections_);
    }
    for (std::thread& t : conns) t.join();
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
    }
}

void HostileTlsCore::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        const int id = ++connection_count_;
        connections_.emplace_back([this, fd, id] {
            // A write to a client that has gone fails with EPIPE; the signal stays with this
            // thread, blocked, and goes with it.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            serve(fd, id);
            close(fd);
        });
    }
}

void HostileTlsCore::record(int connection, const Outcome& o, bool ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first connection that turned hostile is the one told.
    if (hostile_connection_ == 0)
        hostile_connection_ = connection;
    if (hostile_connection_ != connection)
        return;
    outcome_ = o;
    ended_ = ended;
    changed_.notify_all();
}

void HostileTlsCore::fail(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.empty())
        error_ = what;
}

std::string HostileTlsCore::error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

HostileTlsCore::Outcome HostileTlsCore::wait_outcome(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return ended_; });
    return outcome_;
}

bool HostileTlsCore::turned_hostile() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_.hostile;
}

bool HostileTlsCore::ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

void HostileTlsCore::serve(int fd, int connection) {
    Link link(fd, Clock::now() + std::chrono::seconds(options_.seconds), stopping_);
    Watch watch;
    Packet init{kSessionInit, {}};
    unsigned char random[32];
    RAND_bytes(random, sizeof random);
    init.attrs.emplace_back(kAttrSessionId, std::string(reinterpret_cast<char*>(random), 16));
    init.attrs.emplace_back(kAttrChallenge, std::string(reinterpret_cast<char*>(random) + 16, 16));
    Packet p;
    if (!link.write_all(init.bytes()) || !link.read_packet(&p) || p.code != kAccessRequest) {
        fail("session init");
        return;
    }
    // Any login or restore is taken: the core is here to misbehave later.
    Packet accept{kAccessAccept, {}};
    if (options_.login_type >= 0)
        accept.attrs.emplace_back(kAttrLoginType, int_bytes(options_.login_type));
    accept.attrs.emplace_back(kAttrSslType, int_bytes(options_.ssl_type));
    if (!link.write_all(accept.bytes())) {
        fail("accept");
        return;
    }
    if (ctx_ != nullptr && !link.start_tls(ctx_, &watch)) {
        fail("handshake");
        return;
    }
    watch.after_handshake = true;

    while (link.read_packet(&p)) {
        if (p.code == kSessionClose)
            return;
        const std::string* f = p.find(kAttrFunction);
        if (p.code != kCall || f == nullptr || f->size() != 4)
            continue;  // a parameter that came late, or a packet outside any call
        const int fid = static_cast<int>(
            (static_cast<uint8_t>((*f)[0]) << 24) | (static_cast<uint8_t>((*f)[1]) << 16) |
            (static_cast<uint8_t>((*f)[2]) << 8) | static_cast<uint8_t>((*f)[3]));
        Packet ack{kData, {{kAttrFunction, *f}}};
        if (!link.write_all(ack.bytes())) {
            fail("acknowledgment");
            return;
        }
        const bool hostile = fid == options_.hostile_function;
        Outcome o;
        o.hostile = true;
        if (hostile && options_.mode == Mode::deaf) {
            record(connection, o, false);
            o.client_hung_up = link.wait(POLLRDHUP);
            record(connection, o, true);
            return;
        }
        Packet param;
        if (options_.parameter_packets < 0) {
            while (link.read_packet(&param, kParameterQuietMs)) {
            }
        } else {
            for (int i = 0; i < options_.parameter_packets; ++i) {
                if (!link.read_packet(&param)) {
                    fail("parameters");
                    return;
                }
            }
        }
        if (link.hung_up() || link.timed_out())
            return;
        // The items, and the whole answer with attr_end before them.
        Packet items{kData, {}};
        auto found = options_.answers.find(fid);
        if (found != options_.answers.end())
            for (const Item& item : found->second)
                items.attrs.emplace_back(kAttrData, item_bytes(item));
        Packet answer{kData, {{kAttrEnd, int_bytes(0)}}};
        answer.attrs.insert(answer.attrs.end(), items.attrs.begin(), items.attrs.end());
        if (!hostile) {
            if (!link.write_all(answer.bytes()))
                return;
            continue;
        }

        record(connection, o, false);
        if (const char* failed = misbehave(options_, link, answer.bytes(), items.bytes(), &o))
            fail(failed);
        o.renegotiation = watch.renegotiation;
        o.client_hung_up = link.hung_up();
        record(connection, o, true);
        return;
    }
}

}  // namespace WYN
