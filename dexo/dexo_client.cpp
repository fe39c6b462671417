// Dexo core client: address, session open and restore with the login digest, calls, close.
#include "dexo/dexo_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/md5.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#include "dexo/non_blocking.h"

namespace WYN {

namespace {

std::atomic<int>& timeout_of_new_clients() {
    static std::atomic<int> seconds{0};
    return seconds;
}

}  // namespace

void DexoClient::set_default_timeout(int seconds) {
    timeout_of_new_clients() = seconds;
}

int DexoClient::default_timeout() {
    return timeout_of_new_clients();
}

int DexoClient::answer_timeout(int fallback) {
    const char* text = std::getenv("WYN_CORE_ANSWER_TIMEOUT");
    if (text == nullptr) {
        return fallback;
    }
    char* end = nullptr;
    errno = 0;
    const long seconds = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || seconds < 1 || seconds > 86400) {
        return fallback;
    }
    return static_cast<int>(seconds);
}

DexoClient::DexoClient(const char* host, uint16_t port) : _rst(0, 0) {
    _rst.set_timeout(default_timeout());
    set_address(host, port);
}

DexoClient::DexoClient() : DexoClient("127.0.0.1", default_port) {}

DexoClient::DexoClient(const DexoClient& other)
    : _rst(0, 0),
      address_(other.address_),
      address_set_(other.address_set_),
      host_(other.host_),
      login_(other.login_),
      password_(other.password_),
      login_type_(other.login_type_),
      ssl_type_(other.ssl_type_) {
    _rst.set_peer_host(host_);
    _rst.set_timeout(other._rst.timeout());
}

DexoClient::~DexoClient() {
    close_session();
}

int DexoClient::set_address(const char* host, uint16_t port) {
    if (host == nullptr) {
        return ENOENT;
    }
    std::vector<char> work;
    hostent entry{};
    hostent* result = nullptr;
    int herr = 0;
    for (size_t size = 1024;; size *= 2) {
        try {
            work.resize(size);
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        int rc = gethostbyname_r(host, &entry, work.data(), work.size(), &result, &herr);
        if (rc == ERANGE && size < (1u << 20)) {
            continue;
        }
        break;
    }
    if (result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list[0] == nullptr) {
        return herr != 0 ? herr : HOST_NOT_FOUND;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, result->h_addr_list[0], sizeof a.sin_addr);
    address_ = a;
    address_set_ = true;
    host_ = host;
    _rst.set_peer_host(host_);
    return 0;
}

int DexoClient::set_credentials(const char* login, const char* password) {
    login_ = login != nullptr ? login : "";
    password_ = password != nullptr ? password : "";
    return 0;
}

int DexoClient::connect() {
    if (connected_) {
        return 0;
    }
    if (!address_set_) {
        return EINVAL;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return EINVAL;
    }
    // Requests go out as small writes followed by a read: without this each would wait for
    // the peer's delayed acknowledgment.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!connect_within_bound(fd)) {
        ::close(fd);
        return EINVAL;
    }
    socket_ = fd;
    connected_ = 1;
    _rst.set_fd(fd);
    return 0;
}

bool DexoClient::connect_within_bound(int fd) {
    // A core whose host drops the SYN would hold a blocking connect for the kernel's retries.
    const WaitBound wait = _rst.start_wait();
    NonBlocking guard(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0) {
        return true;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return false;
    }
    for (;;) {
        switch (wait.step(fd, POLLOUT)) {
            case WaitBound::Step::again:
                continue;
            case WaitBound::Step::ran_out:
                open_wait_ran_out_ = OpenWait::connect;
                _rst.set_timed_out();
                return false;
            case WaitBound::Step::failed:
            case WaitBound::Step::ready:
                break;
        }
        // Writable also when the connect failed: only the socket's error tells.
        int error = 0;
        socklen_t size = sizeof error;
        return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
}

int DexoClient::close_socket() {
    if (connected_) {
        ::close(socket_);
    }
    socket_ = 0;
    connected_ = 0;
    _rst.set_fd(0);
    return 0;
}

// libcrypto's plain MD5 functions, which OpenSSL 3 marks deprecated: unlike an EVP digest they
// need no library set-up (configuration file, providers), which costs a web program about as
// much as its page when the link itself uses no SSL.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void DexoClient::digest(const uint8_t challenge[16], uint8_t out[16]) const {
    MD5_CTX md5;
    MD5_Init(&md5);
    MD5_Update(&md5, challenge, 16);
    MD5_Update(&md5, password_.data(), password_.size());
    MD5_Final(out, &md5);
}
#pragma GCC diagnostic pop

namespace {

// The 16 bytes of an attribute that holds exactly 16, else false.
bool get16(RPC2Packet& p, uint8_t code, uint8_t out[16]) {
    size_t size = 16;
    return p.get(code, out, size) == 0 && size == 16;
}

}  // namespace

int DexoClient::open_session(int ip) {
    if (!connect_for_session()) {
        return EINVAL;
    }
    if (!receive_init()) {
        return ETIMEDOUT;
    }
    RPC2Packet& init = _rst.input();
    if (init.version() != RPC2::rpc2_version) {
        std::cerr << "version(" << static_cast<int>(init.version()) << ") != RPC2::rpc2_version"
                  << std::endl;
        close_socket();
        return EBADMSG;
    }
    if (init.code() != rc_session_init) {
        close_socket();
        std::cerr << "code(" << static_cast<int>(init.code()) << ") != rc_session_init"
                  << std::endl;
        return EBADMSG;
    }
    uint8_t id[16];
    if (!get16(init, attr_session_id, id)) {
        close_socket();
        std::cerr << "rp->get || size != 16" << std::endl;
        return EBADMSG;
    }
    std::memcpy(session_id_, id, 16);
    uint8_t challenge[16];
    if (!get16(init, attr_challenge, challenge)) {
        std::memcpy(challenge, id, 16);
    }
    uint8_t dg[16];
    digest(challenge, dg);

    RPC2Packet req;
    req.set_code(rc_access_request);
    if (!put_login(req)) {
        return EINVAL;
    }
    req.put(attr_digest, dg, 16);
    req.put(attr_challenge, challenge, 16);
    if (login_type_ != 0) {
        req.put_int(attr_login_type, login_type_);
    }
    req.put_int(attr_ssl_type, ssl_type_);
    if (ip != 0) {
        req.put_int(attr_client_ip, ip);
    }
    int rv = exchange_access(req, false);
    return rv != 0 ? rv : start_accepted_ssl(false);
}

int DexoClient::client_ip_word(const char* ip) {
    in_addr a{};
    if (ip == nullptr || inet_aton(ip, &a) == 0) {
        return 0;
    }
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
    return static_cast<int>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                            static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

int DexoClient::login(const char* login, const char* password, const char* ip) {
    set_credentials(login, password);
    return open_session(client_ip_word(ip));
}

int DexoClient::open_session_by_key(const char* skey, int ip) {
    if (!connect_for_session()) {
        return EINVAL;
    }
    if (!receive_init()) {
        return ETIMEDOUT;
    }
    RPC2Packet& init = _rst.input();
    if (init.version() != RPC2::rpc2_version) {
        close_socket();
        std::cerr << "version() != RPC2::rpc2_version (" << static_cast<int>(init.version())
                  << " vs " << static_cast<int>(RPC2::rpc2_version) << ")" << std::endl;
        return EBADMSG;
    }
    if (init.code() != rc_session_init) {
        close_socket();
        std::cerr << "code(" << static_cast<int>(init.code()) << ") != rc_session_init"
                  << std::endl;
        return EBADMSG;
    }
    uint8_t key[16] = {};
    if (skey != nullptr) {
        hex_to_key(key, skey);
    }
    // The core always sends a session id; with neither it nor a challenge the key stands in.
    uint8_t challenge[16];
    if (!get16(init, attr_challenge, challenge) && !get16(init, attr_session_id, challenge)) {
        std::memcpy(challenge, key, 16);
    }
    uint8_t dg[16];
    digest(challenge, dg);

    RPC2Packet req;
    req.set_code(rc_access_request);
    if (!put_login(req)) {
        return EINVAL;
    }
    req.put_int(attr_client_ip, ip);
    req.put(attr_session_id, key, 16);
    if (login_type_ != 0) {
        req.put_int(attr_login_type, login_type_);
    }
    req.put(attr_digest, dg, 16);
    req.put(attr_challenge, challenge, 16);
    int rv = exchange_access(req, true);
    if (rv != 0) {
        return rv;
    }
    std::memcpy(session_id_, key, 16);
    return start_accepted_ssl(true);
}

bool DexoClient::connect_for_session() {
    open_wait_ran_out_ = OpenWait::none;
    if (connect() == 0) {
        return true;
    }
    std::cerr << (open_wait_ran_out_ == OpenWait::connect ? "connect() timed out" : "connect()")
              << std::endl;
    return false;
}

bool DexoClient::receive_init() {
    _rst.receive();
    if (!_rst.timed_out()) {
        return true;
    }
    open_wait_ran_out_ = OpenWait::session_init;
    close_socket();
    std::cerr << "receive() timed out: no session init" << std::endl;
    return false;
}

bool DexoClient::put_login(RPC2Packet& req) {
    // A login that one attribute cannot hold must not go out as a request without it.
    if (req.put(attr_login, login_.data(), login_.size()) == 0) {
        return true;
    }
    close_socket();
    std::cerr << "put(attr_login) != 0" << std::endl;
    return false;
}

int DexoClient::exchange_access(RPC2Packet& req, bool restoring) {
    _rst.send_packet(req);
    if (_rst.bad()) {
        close_socket();
        std::cerr << "_rst.bad()" << std::endl;
        return EINVAL;
    }
    _rst.receive();
    if (_rst.timed_out()) {
        open_wait_ran_out_ = OpenWait::access_answer;
        close_socket();
        std::cerr << "receive() timed out: no answer to the access request" << std::endl;
        return ETIMEDOUT;
    }
    const RPC2Packet& answer = _rst.input();
    if (answer.code() == rc_access_reject) {
        close_socket();
        std::cerr << "code == rc_access_reject" << std::endl;
        return EACCES;
    }
    if (answer.code() != rc_access_accept) {
        close_socket();
        if (restoring) {
            std::cerr << "code != rc_access_accept" << std::endl;
        } else {
            std::cerr << "code(" << static_cast<int>(answer.code())
                      << ") != rc_access_reject and code != rc_access_accept" << std::endl;
        }
        return EBADMSG;
    }
    return 0;
}

int DexoClient::start_accepted_ssl(bool restoring) {
    int type = 0;
    if (_rst.input().get_int(attr_ssl_type, type) != 0 || type == 0) {
        return 0;
    }
    int rv = _rst.ssl_connect(type);
    if (rv != 0) {
        if (_rst.flags() & ef_timedout) {
            open_wait_ran_out_ = OpenWait::handshake;
            // The set-up before the handshake (the contexts, the session object) may use up a
            // process deadline on a busy machine: the core that never got a hello was not silent.
            std::cerr << (_rst.handshake_began()
                              ? "ssl_connect() timed out: no answer to the handshake"
                              : "ssl_connect() timed out: the bound ran out before the handshake")
                      << std::endl;
        } else if (restoring) {
            std::cerr << "ssl_connect" << std::endl;
        } else {
            std::cerr << "rv(" << rv << ") != 0" << std::endl;
        }
    }
    return rv;
}

int DexoClient::restore_session(const char* login, const char* password, const char* ip,
                                const char* skey) {
    set_credentials(login, password);
    return open_session_by_key(skey, client_ip_word(ip));
}

int DexoClient::close_with(int kind, bool checked) {
    if (!connected_) {
        return EINVAL;
    }
    // A close sent after the core hung up reaches nobody, though the write may still succeed;
    // one sent behind bytes left unread reaches a core that is out of step, and one behind a
    // refused renegotiation a core that may have dropped the link on it.
    const RPC2Stream::LinkCheck link = checked ? _rst.check_link() : RPC2Stream::LinkCheck::in_step;
    bool written = false;
    if (link != RPC2Stream::LinkCheck::mid_handshake) {
        RPC2Packet p;
        p.set_code(rc_session_close);
        p.put_int(attr_end, kind);
        written = _rst.send_packet(p) == 0;
    }
    if (ssl_type_ != 0) {
        _rst.ssl_shutdown();
    }
    close_socket();
    if (!checked) {
        return 0;
    }
    // A refusal comes first: the core's hang-up that follows it is its answer to it.
    if (_rst.renegotiation_refused()) {
        close_fault_ = CloseFault::renegotiation_refused;
    } else if (link == RPC2Stream::LinkCheck::hung_up) {
        close_fault_ = CloseFault::hung_up;
    } else if (link != RPC2Stream::LinkCheck::in_step) {
        close_fault_ = CloseFault::bytes_left;
    } else {
        close_fault_ = written ? CloseFault::none : CloseFault::not_written;
    }
    return close_fault_ == CloseFault::none ? 0 : EPIPE;
}

const char* DexoClient::describe(CloseFault fault) {
    switch (fault) {
        case CloseFault::none:
            return "ended";
        case CloseFault::hung_up:
            return "the core hung up";
        case CloseFault::bytes_left:
            return "bytes were left after the answer";
        case CloseFault::renegotiation_refused:
            return "a refused renegotiation";
        case CloseFault::not_written:
            return "the terminate was not written";
    }
    return "";
}

int DexoClient::close_session() {
    return close_with(close_terminate, false);
}

int DexoClient::close_session_checked() {
    return close_with(close_terminate, true);
}

int DexoClient::disconnect() {
    return close_with(close_keep, false);
}

// Session key.

int DexoClient::key_to_hex(const uint8_t key[16], char* text) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = digits[key[i] >> 4];
        text[2 * i + 1] = digits[key[i] & 0x0F];
    }
    text[32] = '\0';
    return 0;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int DexoClient::hex_to_key(uint8_t key[16], const char* text) {
    if (text == nullptr) {
        return EINVAL;
    }
    uint8_t out[16];
    for (int i = 0; i < 32; ++i) {
        // A NUL ends a short text here, before anything past it is read.
        int d = hex_digit(text[i]);
        if (d < 0) {
            return EINVAL;
        }
        if (i % 2 == 0) {
            out[i / 2] = static_cast<uint8_t>(d << 4);
        } else {
            out[i / 2] = static_cast<uint8_t>(out[i / 2] | d);
        }
    }
    std::memcpy(key, out, 16);
    return 0;
}

int DexoClient::get_session_key(std::string& skey) const {
    char text[33];
    key_to_hex(session_id_, text);
    skey = text;
    return 0;
}

void DexoClient::set_session_key(const char* skey) {
    hex_to_key(session_id_, skey);
}

// Calls.

bool DexoClient::answer_timed_out() {
    return _rst.timed_out();
}

int DexoClient::try_call(int function_id) {
    const int rc = send_call(function_id);
    if (rc != 0) {
        // Parameters built for the call cannot follow it.
        _rst.drop_output();
    }
    return rc;
}

int DexoClient::send_call(int function_id) {
    // The parameters built so far travel in one packet after the ack; one that cannot carry
    // them must not be called for, since the core would wait for it.
    if (!_rst.output_fits()) {
        return EMSGSIZE;
    }
    if (!connected_) {
        return EINVAL;
    }
    // After a wait that ran out the core's answers are out of step: a call would run on the
    // core while its answer could not be told apart.
    if (_rst.flags() & ef_timedout) {
        return ETIMEDOUT;
    }
    RPC2Packet p;
    p.set_code(rc_call);
    p.put_int(attr_function, function_id);
    _rst.send_packet(p);
    in_call_ = true;
    if (_rst.bad()) {
        close_socket();
        return EPIPE;
    }
    _rst.receive();
    RPC2Packet& ack = _rst.input();
    if (answer_timed_out()) {
        return ETIMEDOUT;
    }
    if (ack.code() != rc_data || !ack.has_attr(attr_function)) {
        return EACCES;
    }
    _rst.reset_input();
    return 0;
}

void DexoClient::call(int function_id) {
    int rc = try_call(function_id);
    if (rc != 0) {
        throw rc;
    }
}

void DexoClient::put_item(int rc) {
    if (rc == 0) {
        return;
    }
    _rst.drop_output();
    // A data item is refused only for its size (22): no packet carries it.
    throw rc == EINVAL ? static_cast<int>(EMSGSIZE) : rc;
}

void DexoClient::put_int(const int& value) {
    put_item(_rst.try_put_int(value));
}

void DexoClient::put_time(const time_t& value) {
    put_item(_rst.try_put_time(value));
}

void DexoClient::put_string(const std::string& value) {
    put_item(_rst.try_put_string(value));
}

long long DexoClient::get_int64() {
    long long v = 0;
    _rst.get_int64(v);
    return v;
}

std::vector<char> DexoClient::get_bytes() {
    std::vector<char> v;
    _rst.get_bytes(v);
    return v;
}

in_addr DexoClient::get_ip() {
    int v = _rst.get_int();
    const uint32_t w = static_cast<uint32_t>(v);
    in_addr a{};
    uint8_t* b = reinterpret_cast<uint8_t*>(&a.s_addr);
    b[0] = static_cast<uint8_t>(w);
    b[1] = static_cast<uint8_t>(w >> 8);
    b[2] = static_cast<uint8_t>(w >> 16);
    b[3] = static_cast<uint8_t>(w >> 24);
    return a;
}

int DexoClient::end_call() {
    // Without a call sent (none made, or refused before anything went out) no answer comes.
    if (!in_call_) {
        _rst.reset();
        return EBADMSG;
    }
    in_call_ = false;
    // An input cleared since the last packet holds code 0 too: only a received packet counts.
    RPC2Packet& in = _rst.input();
    while (!in.received() || (in.code() == rc_data && !in.has_attr(attr_end))) {
        _rst.receive();
        if (_rst.bad()) {
            return EBADMSG;
        }
        if (answer_timed_out()) {
            return ETIMEDOUT;
        }
    }
    // The core may refuse the parameters with another packet (an access reject): no answer then.
    const bool answered = in.code() == rc_data;
    _rst.reset();
    return answered ? 0 : EBADMSG;
}

}  // namespace WYN
