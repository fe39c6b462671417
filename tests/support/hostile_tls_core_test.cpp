// The hostile TLS core against a client written here on OpenSSL with bytes spelled out, so
// that what the core records does not lean on the Dexo library it is there to try.
#include "tests/support/hostile_tls_core.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace WYN {
namespace {

// Spelled out byte for byte so that the client shares no encoder with the core; ask_web_lang sends
// kCallSetting and then kParamWebLang, and compares the core's reply to kAck byte for byte.
const std::string kCallSetting =
    std::string("\xC9\x23\x00\x0C\x03\x00\x00\x08\x00\x00\x44\x04", 12);
const std::string kParamWebLang = std::string("\xC8\x23\x00\x10\x05\x00\x00\x0C", 8) + "web_lang";
const std::string kAck = std::string("\xC8\x23\x00\x0C\x03\x00\x00\x08\x00\x00\x44\x04", 12);
// attr_end 0, int 1, string "en"
const std::string kAnswer = std::string(
                                "\xC8\x23\x00\x1A\x04\x00\x00\x08\x00\x00\x00\x00"
                                "\x05\x00\x00\x08\x00\x00\x00\x01\x05\x00\x00\x06",
                                24) +
                            "en";
// rc_access_request with a login "web" only: the core takes any.
const std::string kLogin = std::string("\xC1\x23\x00\x0B\x02\x00\x00\x07", 8) + "web";

// A core in the given mode that turns hostile at the one function the client calls. Its answer
// items match kAnswer, so a test can compare what it reads with that constant. Its 20 seconds
// outlast the client's 10-second waits and the tests' 15-second waits for an outcome.
HostileTlsCore::Options options(HostileTlsCore::Mode mode, int ssl_type) {
    HostileTlsCore::Options o;
    o.mode = mode;
    o.ssl_type = ssl_type;
    o.cert = DEXO_TEST_TLS_DIR "/core-cert.pem";
    o.key = DEXO_TEST_TLS_DIR "/core-key.pem";
    o.hostile_function = 0x4404;
    o.answers[0x4404] = {{'i', "1"}, {'s', "en"}};
    o.seconds = 20;
    return o;
}

// Reads exactly n bytes from the plain socket, looping over short reads. On end of stream, an
// error or the 10-second SO_RCVTIMEO, it returns what came so far, so callers check the length.
std::string recv_bytes(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, &out[got], n - got, 0);
        if (r <= 0)
            return out.substr(0, got);
        got += static_cast<size_t>(r);
    }
    return out;
}

// The TLS counterpart of recv_bytes: SSL_read_ex may return part of a record's data, so it loops.
// On any failure it returns the bytes read so far, which then fail the caller's comparison.
std::string ssl_read_bytes(SSL* ssl, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        size_t r = 0;
        if (SSL_read_ex(ssl, &out[got], n - got, &r) != 1)
            return out.substr(0, got);
        got += r;
    }
    return out;
}

// The content type of each record that a client reads, over TLS 1.3 the inner one.
void note_record(int write_p, int, int type, const void* buf, size_t len, SSL*, void* arg) {
    // Installed by Client as the message callback, with arg pointing at Client::records.
    std::vector<int>& types = *static_cast<std::vector<int>*>(arg);
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    // Only records the client receives count; records it writes are skipped.
    if (write_p || len == 0)
        return;
    // The record header comes first and its first byte is the outer content type. Over TLS 1.3 the
    // inner content type follows and overwrites that entry, so records.back() is always the real
    // type of the last record read.
    if (type == SSL3_RT_HEADER)
        types.push_back(b[0]);
    else if (type == SSL3_RT_INNER_CONTENT_TYPE && !types.empty())
        types.back() = b[0];
}

// A client logged in and through the TLS handshake; each of its waits ends after 10 s.
struct Client {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::vector<int> records;  // the content types of the records read

    // send_buffer above 0: the socket's SO_SNDBUF, so that what the core leaves unread soon
    // fills it.
    Client(int port, int max_version, bool refuse_renegotiation, int send_buffer = 0) {
        // Every failure below returns early and leaves ssl null, which each test checks before
        // going on.
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (send_buffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        // Both timeouts bound every blocking recv, send, SSL_read and SSL_write of this client to
        // 10 s, so a silent core cannot hang a test.
        timeval t{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        // The core's session init comes first. Bytes 2 and 3 of its header give the whole packet's
        // length, big-endian: 0x00, 0x14 is 20, so 16 more bytes are read and dropped.
        const std::string init = recv_bytes(fd, 4);
        if (init.size() < 4)
            return;
        recv_bytes(fd, ((static_cast<uint8_t>(init[2]) << 8) | static_cast<uint8_t>(init[3])) - 4);
        send(fd, kLogin.data(), kLogin.size(), 0);
        const std::string accept = recv_bytes(fd, 4);
        // Only a reply whose first byte is 194 lets the client go on to TLS; its body is skipped
        // the same way as the init's.
        if (accept.size() < 4 || static_cast<uint8_t>(accept[0]) != 194)
            return;
        recv_bytes(fd,
                   ((static_cast<uint8_t>(accept[2]) << 8) | static_cast<uint8_t>(accept[3])) - 4);
        ctx = SSL_CTX_new(TLS_client_method());
        // Level 0 is needed for the anonymous DH suites of SSL types 1 and 2, which higher levels
        // reject. The cipher list offers them first, and ALL keeps the certificate suites for type
        // 3.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_max_proto_version(ctx, max_version);
        SSL_CTX_set_cipher_list(ctx, "ADH-AES256-GCM-SHA384:ALL");
        if (refuse_renegotiation)
            SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        ssl = SSL_new(ctx);
        // The callback fills records for the whole life of ssl, the handshake included.
        SSL_set_msg_callback_arg(ssl, &records);
        SSL_set_msg_callback(ssl, note_record);
        SSL_set_fd(ssl, fd);
        // On a failed handshake only ssl is dropped; ctx stays and the destructor frees it.
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            ssl = nullptr;
        }
    }
    // SSL_free and SSL_CTX_free accept null, so a client that failed partway is torn down the same
    // way. Closing fd here is what the core sees as the client hanging up.
    ~Client() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd >= 0)
            close(fd);
    }
    // The call, then a wait for the core's ack, then the parameter; && stops at the first failure.
    // Reading the answer is left to the caller.
    bool ask_web_lang() {
        return SSL_write(ssl, kCallSetting.data(), static_cast<int>(kCallSetting.size())) > 0 &&
               ssl_read_bytes(ssl, kAck.size()) == kAck &&
               SSL_write(ssl, kParamWebLang.data(), static_cast<int>(kParamWebLang.size())) > 0;
    }
};

TEST(HostileTlsCore, RenegotiationRequestBeforeTheAnswerTellsWhetherTheClientTookIt) {
    struct Case {
        bool refuse;
        HostileTlsCore::Renegotiation seen;
    };
    // Two client behaviours times two SSL types make four cores, each with one client.
    for (const Case& k : {Case{false, HostileTlsCore::Renegotiation::client_hello},
                          Case{true, HostileTlsCore::Renegotiation::refused}}) {
        SCOPED_TRACE(k.refuse ? "client refuses" : "client renegotiates");
        for (int ssl_type : {2, 3}) {
            SCOPED_TRACE(ssl_type);
            HostileTlsCore core(options(HostileTlsCore::Mode::renegotiate, ssl_type));
            ASSERT_EQ(core.start(), 0) << core.error();
            {
                // TLS 1.2 at most, because a HelloRequest exists only there. With refuse set,
                // SSL_OP_NO_RENEGOTIATION makes the client decline the request, which the core
                // records as refused instead of client_hello.
                Client c(core.port(), TLS1_2_VERSION, k.refuse);
                ASSERT_NE(c.ssl, nullptr);
                ASSERT_TRUE(c.ask_web_lang());
                // The answer is read whole, the request before it notwithstanding.
                EXPECT_EQ(ssl_read_bytes(c.ssl, kAnswer.size()), kAnswer);
            }
            // Waited for only after the Client has gone out of scope, so its close ends the
            // connection and client_hung_up can be true.
            const HostileTlsCore::Outcome o = core.wait_outcome(15000);
            EXPECT_TRUE(o.hostile);
            // Compared by name so that a failure prints readable values.
            EXPECT_EQ(HostileTlsCore::name_of(o.renegotiation), HostileTlsCore::name_of(k.seen));
            EXPECT_TRUE(o.client_hung_up);
        }
    }
}

TEST(HostileTlsCore, KeyUpdatesGoOutWithoutEndAndNothingIsRead) {
    HostileTlsCore core(options(HostileTlsCore::Mode::key_update, 3));
    ASSERT_EQ(core.start(), 0) << core.error();
    {
        // A 4096-byte send buffer, so the client's own KeyUpdates, which the core never reads,
        // soon fill it.
        Client c(core.port(), TLS1_3_VERSION, false, 4096);
        ASSERT_NE(c.ssl, nullptr);
        ASSERT_EQ(SSL_version(c.ssl), TLS1_3_VERSION);
        ASSERT_TRUE(c.ask_web_lang());
        // No answer comes; the client's own KeyUpdates fill the socket of a core that reads
        // nothing, until its write gives up (SO_SNDTIMEO).
        timeval t{1, 0};
        // Each KeyUpdate with update_requested makes the client's SSL_read write one of its own.
        // With both buffers full, that write gives up after 1 s with EAGAIN, which surfaces as
        // SSL_ERROR_WANT_WRITE.
        setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        char b;
        errno = 0;
        EXPECT_LE(SSL_read(c.ssl, &b, 1), 0);
        EXPECT_EQ(SSL_get_error(c.ssl, 0), SSL_ERROR_WANT_WRITE);
        EXPECT_EQ(errno, EAGAIN);
        ERR_clear_error();
    }
    const HostileTlsCore::Outcome o = core.wait_outcome(15000);
    EXPECT_TRUE(o.hostile);
    // More than 100 shows that the core kept sending past the first write rather than stopping.
    EXPECT_GT(o.key_updates, 100);
    EXPECT_TRUE(o.client_hung_up);
}

TEST(HostileTlsCore, StepsBehindTheAnswerComeWithItAndThenTheLinkIsReset) {
    // What the client's next read finds after the answer, its library taking apart the records
    // without data on its own (auto-retry).
    using B = HostileTlsCore::Behind;
    // refusal: the alert no_renegotiation, which a client that asked for no renegotiation takes
    // as fatal; cut_message: a handshake record that holds less than a message's header.
    enum class Next { byte, close_notify, broken, reset, nothing, refusal, cut_message };
    // The expected outcome of the client's one SSL_read after the answer.
    const struct {
        const char* what;
        int ssl_type;
        std::vector<B> behind;
        bool stays;
        Next next;
    } cases[] = {
        {"a byte in the answer's record", 2, {B::byte_in_the_answers_record}, false, Next::byte},
        {"tls 1.3, a key update asked for, close_notify",
         3,
         {B::key_update_requested, B::close_notify},
         false,
         Next::close_notify},
        {"tls 1.3, a ticket, a byte", 3, {B::ticket, B::byte}, false, Next::byte},
        {"tls 1.2, a HelloRequest, close_notify",
         2,
         {B::hello_request, B::close_notify},
         false,
         Next::close_notify},
        {"type 1, a broken record", 1, {B::broken_record}, false, Next::broken},
        {"a header and 10 of its 32 bytes", 2, {B::record_part}, false, Next::reset},
        {"tls 1.3, a key update, the core stays", 3, {B::key_update}, true, Next::nothing},
        // Records that the core's library has no call for, sealed by the core itself.
        {"tls 1.2, the no_renegotiation alert",
         2,
         {B::no_renegotiation_alert},
         true,
         Next::refusal},
        {"tls 1.3, 3 bytes of a key update's header, the core stays",
         3,
         {B::key_update_header_part},
         true,
         Next::cut_message},
        {"tls 1.3, 3 bytes of a ticket's header, the core stays",
         3,
         {B::ticket_header_part},
         true,
         Next::cut_message},
        {"tls 1.2, 3 bytes of a HelloRequest's header, the core stays",
         1,
         {B::hello_request_header_part},
         true,
         Next::cut_message},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        HostileTlsCore::Options o = options(HostileTlsCore::Mode::behind_answer, k.ssl_type);
        o.behind = k.behind;
        o.stays = k.stays;
        HostileTlsCore core(o);
        ASSERT_EQ(core.start(), 0) << core.error();
        {
            // The client offers up to TLS 1.3, so the core's choice decides the version. It also
            // refuses renegotiation, which the no_renegotiation case needs to make that alert
            // fatal.
            Client c(core.port(), TLS1_3_VERSION, true);
            ASSERT_NE(c.ssl, nullptr);
            // SSL type 3 speaks TLS 1.3 unless its first step is a HelloRequest; types 1 and 2
            // always speak TLS 1.2. For example, case {3, hello_request} expects TLS 1.2.
            EXPECT_EQ(SSL_version(c.ssl), k.ssl_type == 3 && k.behind[0] != B::hello_request
                                              ? TLS1_3_VERSION
                                              : TLS1_2_VERSION);
            ASSERT_TRUE(c.ask_web_lang());
            EXPECT_EQ(ssl_read_bytes(c.ssl, kAnswer.size()), kAnswer);
            // The byte in the answer's record is already in the library's hands.
            EXPECT_EQ(SSL_pending(c.ssl), k.behind[0] == B::byte_in_the_answers_record ? 1 : 0);
            // Where nothing more comes, a 1-second receive timeout turns the wait into
            // SSL_ERROR_WANT_READ with EAGAIN instead of a 10-second stall.
            if (k.next == Next::nothing || k.next == Next::cut_message) {
                timeval t{1, 0};
                setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
            }
            char b = 0;
            errno = 0;
            const int r = SSL_read(c.ssl, &b, 1);
            const int e = SSL_get_error(c.ssl, r);
            switch (k.next) {
                case Next::byte:
                    EXPECT_EQ(r, 1);
                    EXPECT_EQ(b, 'x');
                    break;
                case Next::close_notify:
                    EXPECT_EQ(e, SSL_ERROR_ZERO_RETURN);
                    break;
                case Next::broken:
                    EXPECT_EQ(e, SSL_ERROR_SSL);
                    break;
                case Next::reset:
                    EXPECT_EQ(e, SSL_ERROR_SYSCALL);
                    EXPECT_EQ(errno, ECONNRESET);
                    break;
                case Next::nothing:
                    EXPECT_EQ(e, SSL_ERROR_WANT_READ);
                    EXPECT_EQ(errno, EAGAIN);
                    break;
                case Next::refusal:
                    EXPECT_EQ(e, SSL_ERROR_SSL);
                    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_R_NO_RENEGOTIATION);
                    ASSERT_FALSE(c.records.empty());
                    EXPECT_EQ(c.records.back(), SSL3_RT_ALERT);
                    break;
                case Next::cut_message:
                    // The record opened: the client waits for the rest of the message.
                    EXPECT_EQ(e, SSL_ERROR_WANT_READ);
                    EXPECT_EQ(errno, EAGAIN);
                    ASSERT_FALSE(c.records.empty());
                    EXPECT_EQ(c.records.back(), SSL3_RT_HANDSHAKE);
                    break;
            }
            // Clears the error queue so that a failed case's errors cannot reach the next case's
            // ERR_peek_error.
            ERR_clear_error();
        }
        const HostileTlsCore::Outcome out = core.wait_outcome(15000);
        EXPECT_TRUE(out.hostile);
        // stop() joins the threads, so error() is final. Empty means no connection failed before
        // its hostile step was done in full.
        core.stop();
        EXPECT_EQ(core.error(), "");
    }
}

}  // namespace
}  // namespace WYN
