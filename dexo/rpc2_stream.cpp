// Dexo packet stream: sending, receiving with error flags, typed data items, in-process mode.
#include "dexo/rpc2_stream.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "dbaccess/dba_error.h"
#include "dexo/byte_order.h"
#include "dexo/non_blocking.h"

namespace WYN {

namespace {

// The process deadline on the monotonic clock in milliseconds; 0: none.
std::atomic<long>& deadline_ms() {
    static std::atomic<long> ms{0};
    return ms;
}

}  // namespace

void RPC2Stream::set_deadline_after(int seconds) {
    deadline_ms() = WaitBound::end_after(seconds);
}

void RPC2Stream::set_end_after(int seconds) {
    end_ms_ = WaitBound::end_after(seconds);
}

WaitBound RPC2Stream::start_wait() const {
    return WaitBound(WaitBound::earlier(WaitBound::earlier(WaitBound::end_after(timeout_), end_ms_),
                                        deadline_ms()));
}

WaitBound::Step RPC2Stream::step_for_input(const WaitBound& wait) const {
    if (wait.ended()) {
        return WaitBound::Step::ran_out;
    }
    if (queue_mode_) {
        return input_bytes_.empty() ? WaitBound::Step::again : WaitBound::Step::ready;
    }
    // Bytes the library has already taken from the socket: a poll would not show them.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
        return WaitBound::Step::ready;
    }
    // Socket 0 means none: descriptor 0 is standard input, never the core.
    if (socket_ <= 0) {
        return WaitBound::Step::failed;
    }
    return wait.step(socket_, POLLIN);
}

WaitBound::Step RPC2Stream::take_steps(const WaitBound& wait, short events, bool blocked) {
    for (;;) {
        const WaitBound::Step s = wait.step(socket_, events, blocked);
        if (s == WaitBound::Step::again) {
            continue;
        }
        if (s == WaitBound::Step::ran_out) {
            flags_ |= ef_timedout;
        }
        return s;
    }
}

RPC2Stream::RPC2Stream(int a, int b) : RPC2Stream(0, a, b) {}

RPC2Stream::RPC2Stream(int socket, int a, int b)
    : socket_(socket), buffer_(new uint8_t[buffer_size]), param_a_(a), param_b_(b) {}

RPC2Stream::~RPC2Stream() {
    if (!queue_mode_) {
        free_ssl();
    }
}

void RPC2Stream::free_ssl() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
}

std::string RPC2Stream::dump_flags(int flags) {
    static const struct {
        int bit;
        const char* name;
    } names[] = {
        {ef_socket, "ef_socket"}, {ef_proto, "ef_proto"},       {ef_session, "ef_session"},
        {ef_sdata, "ef_sdata"},   {ef_inteof, "ef_inteof"},     {ef_eof, "ef_eof"},
        {ef_access, "ef_access"}, {ef_timedout, "ef_timedout"}, {ef_pack, "ef_pack"},
        {ef_recv, "ef_recv"},
    };
    std::string s = "Bits set: [";
    for (const auto& n : names) {
        if (flags & n.bit) {
            s += "|";
            s += n.name;
        }
    }
    s += "]; Categories: [";
    if (flags & 0xF000) {
        s += "ef_critical";
    }
    if (flags & 0x0F00) {
        s += "|ef_error";
    }
    if (flags & 0x00F0) {
        s += "|ef_warning";
    }
    s += "]";
    return s;
}

// Sending.

void RPC2Stream::begin_output() {
    output_.clear();
    output_.set_code(rc_data);
    output_started_ = 1;
}

void RPC2Stream::flush() {
    if (!output_started_) {
        return;
    }
    output_started_ = 0;
    send_packet(output_);
    output_.clear();
}

int RPC2Stream::send_packet(const RPC2Packet& packet) {
    size_t n = 0;
    if (packet.serialize(buffer_.get(), buffer_size, n) != 0) {
        // Nothing can go out; an answer will not come either.
        flags_ |= ef_proto;
        return EMSGSIZE;
    }
    const long written = write_bytes(buffer_.get(), n);
    if (written == static_cast<long>(n)) {
        return 0;
    }
    return written == -ETIMEDOUT ? ETIMEDOUT : EPIPE;
}

bool RPC2Stream::output_fits() const {
    return !output_started_ || output_.total_length() <= buffer_size;
}

void RPC2Stream::drop_output() {
    output_.clear();
    output_started_ = 0;
}

// Receiving.

int RPC2Stream::receive_packet(const WaitBound& wait, bool one_step) {
    // After a wait that ran out the core's late answer would pass for the next one.
    if (flags_ & ef_timedout) {
        input_.clear();
        return ETIMEDOUT;
    }
    for (;;) {
        WaitBound::Step s = step_for_input(wait);
        if (s == WaitBound::Step::again && queue_mode_ && !one_step) {
            // Only the thread that uses the stream fills its byte queues: an input queue that is
            // empty now stays empty for the whole wait, which has run out as it begins.
            s = WaitBound::Step::ran_out;
        }
        if (s == WaitBound::Step::ready) {
            break;
        }
        if (s == WaitBound::Step::ran_out) {
            flags_ |= ef_timedout;
            input_.clear();
            return ETIMEDOUT;
        }
        if (s == WaitBound::Step::failed) {
            flags_ |= ef_socket;
            return EPIPE;
        }
        if (one_step) {
            return ETIMEDOUT;
        }
    }
    uint8_t* buf = buffer_.get();
    int r = read_exactly(buf, 4, wait);
    uint16_t length = 0;
    if (r == 0) {
        length = get_be16(buf + 2);
        input_.set_header(buf[0], buf[1], length);
        if (length < 4) {
            flags_ |= ef_session;
            return EPROTO;
        }
        if (length > 4) {
            r = read_exactly(buf + 4, length - 4u, wait);
        }
    }
    if (r == ETIMEDOUT) {
        // The packet began and stalled: what came of it is lost, as a late answer would be.
        input_.clear();
        return ETIMEDOUT;
    }
    if (r != 0) {
        ERR_print_errors_fp(stderr);
        flags_ |= ef_session;
        return EIO;
    }
    if (input_.parse(buf, length) != 0) {
        flags_ |= ef_session;
        return EBADMSG;
    }
    return 0;
}

int RPC2Stream::read_exactly(uint8_t* buffer, size_t n, const WaitBound& wait) {
    if (queue_mode_) {
        return read_bytes(buffer, n) == static_cast<long>(n) ? 0 : EIO;
    }
    // SSL_read then hands back a record that has not fully arrived as "want read" instead of
    // blocking inside the library.
    NonBlocking guard(ssl_ != nullptr ? socket_ : -1);
    size_t done = 0;
    // What the library waits for: over SSL a read may have to write first (its answer to the
    // core's key update). The first try finds the bytes that made the socket readable.
    short events = POLLIN;
    bool blocked = false;
    for (;;) {
        // The rest counts against the bound of the wait for the packet's start, asked on every
        // pass before the socket is looked at: a core that sends a byte at a time, or as fast as
        // the socket takes it, is not waited for past it.
        const WaitBound::Step s = take_steps(wait, events, blocked);
        if (s != WaitBound::Step::ready) {
            return s == WaitBound::Step::ran_out ? ETIMEDOUT : EIO;
        }
        blocked = true;
        events = POLLIN;
        if (ssl_ != nullptr) {
            const int r = SSL_read(ssl_, buffer + done, static_cast<int>(n - done));
            if (r > 0) {
                done += static_cast<size_t>(r);
                blocked = false;
            } else {
                const int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_WRITE) {
                    events = POLLOUT;
                } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_NONE) {
                    return EIO;
                }
            }
        } else {
            const ssize_t r = ::recv(socket_, buffer + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r > 0) {
                done += static_cast<size_t>(r);
                blocked = false;
            } else if (r == 0) {
                return EIO;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return EIO;
            }
        }
        if (done == n) {
            return 0;
        }
    }
}

void RPC2Stream::receive() {
    timed_out_ = false;
    // A stream that failed is out of step with the core: nothing more is read from it.
    if (bad()) {
        return;
    }
    const int rc = receive_packet(start_wait(), false);
    if (rc == ETIMEDOUT) {
        timed_out_ = true;
    }
    // Standard output may be an HTTP response: diagnostics go to standard error.
    if (rc == EPROTO) {
        fputs("Bad parse header\n", stderr);
    } else if (rc == EBADMSG) {
        fputs("Bad parse\n", stderr);
    }
}

int RPC2Stream::try_receive() {
    if (bad()) {
        return EINVAL;
    }
    const int rc = receive_packet(start_wait(), true);
    return rc == 0 || rc == ETIMEDOUT ? rc : EINVAL;
}

void RPC2Stream::reset() {
    input_.clear();
    output_.clear();
}

int RPC2Stream::next_data() {
    input_.clear();
    if (bad() && !(flags_ & ef_timedout)) {
        return EINVAL;
    }
    const int rc = receive_packet(start_wait(), false);
    if (rc == 0) {
        return input_.code() == rc_data ? 0 : EBADMSG;
    }
    return rc == ETIMEDOUT ? rc : EINVAL;
}

// Byte level.

int RPC2Stream::wait_readable() {
    const WaitBound::Step s =
        step_for_input(WaitBound(WaitBound::now_ms() + WaitBound::poll_step_ms));
    if (s == WaitBound::Step::ready) {
        return 0;
    }
    return s == WaitBound::Step::failed ? -EINVAL : ETIMEDOUT;
}

long RPC2Stream::write_bytes(const void* bytes, size_t n) {
    if (queue_mode_) {
        output_bytes_.emplace_back(static_cast<const char*>(bytes), n);
        return static_cast<long>(n);
    }
    // As for reading: socket 0 is none, and descriptor 0 is standard input, never the core.
    if (socket_ <= 0) {
        return -EBADF;
    }
    // A write that ran out left part of a packet on the link: nothing after it is in step.
    if (write_timed_out_) {
        return -ETIMEDOUT;
    }
    // A core that reads nothing fills the socket's buffers: the write waits within the bound of
    // a wait that starts now. In the clear each send is non-blocking by itself; SSL_write needs
    // the socket so.
    const WaitBound wait = start_wait();
    NonBlocking guard(ssl_ != nullptr ? socket_ : -1);
    const char* p = static_cast<const char*>(bytes);
    size_t done = 0;
    // Over SSL a write may have to read first (a handshake step); it is then retried as it was.
    short events = POLLOUT;
    bool blocked = false;
    // The first try waits for nothing, so it goes out also once the bound has passed: the
    // terminate after a wait that ran out still reaches a core whose socket takes it. Every
    // later pass asks the bound first.
    bool first = true;
    while (done < n) {
        const WaitBound::Step s =
            first ? WaitBound::Step::ready : take_steps(wait, events, blocked);
        first = false;
        if (s == WaitBound::Step::ran_out) {
            write_timed_out_ = true;
            return -ETIMEDOUT;
        }
        if (s == WaitBound::Step::failed) {
            return ssl_ != nullptr ? -EINVAL : -1;
        }
        blocked = true;
        events = POLLOUT;
        if (ssl_ != nullptr) {
            const int r = SSL_write(ssl_, p, static_cast<int>(n));
            if (r > 0) {
                return r;
            }
            const int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ) {
                events = POLLIN;
            } else if (e != SSL_ERROR_WANT_WRITE) {
                // The library's reasons stay here, not in a later report of this thread.
                ERR_clear_error();
                return -EINVAL;
            }
            continue;
        }
        const ssize_t w = ::send(socket_, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return -1;
        }
        done += static_cast<size_t>(w);
        blocked = false;
    }
    return static_cast<long>(done);
}

long RPC2Stream::read_bytes(void* buffer, size_t n) {
    if (queue_mode_) {
        if (input_bytes_.empty() || input_bytes_.front().size() < n) {
            return -1;
        }
        std::string& head = input_bytes_.front();
        std::memcpy(buffer, head.data(), n);
        if (head.size() == n) {
            input_bytes_.pop_front();
        } else {
            head.erase(0, n);
        }
        return static_cast<long>(n);
    }
    if (ssl_ != nullptr) {
        char* p = static_cast<char*>(buffer);
        size_t done = 0;
        while (done < n) {
            int r = SSL_read(ssl_, p + done, static_cast<int>(n - done));
            if (r > 0) {
                done += static_cast<size_t>(r);
                continue;
            }
            int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_NONE) {
                return -1;
            }
        }
        return static_cast<long>(done);
    }
    for (;;) {
        ssize_t r = ::recv(socket_, buffer, n, MSG_WAITALL | MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r;
    }
}

namespace {

// The records without data that a checked close takes apart to see what waits behind them (a
// key update, the session tickets after a login, a refused renegotiation); more than that
// still waiting counts as bytes left.
constexpr int max_records_looked_at = 8;

// What the socket shows at once: 0 nothing, else the events (input, the peer's hang-up).
short socket_shows(int socket) {
    pollfd p{};
    p.fd = socket;
    p.events = POLLIN | POLLRDHUP;
    return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
}

constexpr short hang_up_events = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

}  // namespace

RPC2Stream::LinkCheck RPC2Stream::check_link() {
    if (queue_mode_ || socket_ <= 0) {
        return LinkCheck::in_step;
    }
    if (ssl_ == nullptr) {
        // Any byte after an answer that ended leaves the stream out of step with the core, and
        // the core's hang-up has reached the socket whatever it sent before it.
        const short shown = socket_shows(socket_);
        return shown == 0                 ? LinkCheck::in_step
               : (shown & hang_up_events) ? LinkCheck::hung_up
                                          : LinkCheck::bytes_left;
    }
    // Over SSL a record that carries no data leaves the link in step; data, the core's
    // close_notify, a broken record or one that has only partly arrived do not. Each peek
    // takes at most one record (no auto-retry), so the records are looked at one by one.
    NonBlocking guard(socket_);
    BIO* out = SSL_get_wbio(ssl_);
    // Whether the library wrote during the last peek. A KeyUpdate that the core asked for goes
    // out when the next handshake record comes in: that peek reads and decrypts the record,
    // writes the client's KeyUpdate and comes back before it takes the record's message apart,
    // which stays held (SSL_has_pending) until the next peek handles it without reading. What
    // the client writes is its own, so the next peek decides, and only a peek after which
    // nothing is held counts as a record handled. The peeks that do not count are at most one
    // for each KeyUpdate asked for, each of which a counted peek took apart (or a read before
    // the check), so the bound still holds the check.
    bool wrote = false;
    for (int handled = 0;;) {
        // Bytes the library has taken from the socket and not handed on: data of a record it
        // has read, or part of a record.
        const bool held = SSL_has_pending(ssl_) != 0;
        if (held && !wrote) {
            return LinkCheck::bytes_left;
        }
        // Part of a handshake message (a ticket in several records): its rest is still to come.
        if (SSL_in_init(ssl_)) {
            return LinkCheck::mid_handshake;
        }
        const short shown = socket_shows(socket_);
        if (shown == 0 && !held) {
            return LinkCheck::in_step;
        }
        if (shown & hang_up_events) {
            return LinkCheck::hung_up;
        }
        if (handled == max_records_looked_at) {
            return LinkCheck::bytes_left;
        }
        const uint64_t written = BIO_number_written(out);
        uint8_t byte = 0;
        const int r = SSL_peek(ssl_, &byte, 1);
        wrote = BIO_number_written(out) != written;
        if (r > 0) {
            return LinkCheck::bytes_left;
        }
        const int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        // The core's close_notify, a broken record or a failed link: the session is over.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            return LinkCheck::hung_up;
        }
        if (SSL_has_pending(ssl_) == 0) {
            ++handled;
        }
    }
}

// Typed data items.

int RPC2Stream::try_put_int(const int& value) {
    if (!output_started_) {
        begin_output();
    }
    return output_.put_int(attr_data, value);
}

int RPC2Stream::try_put_time(const time_t& value) {
    // The wire carries 32 bits of the time.
    return try_put_int(static_cast<int>(value));
}

int RPC2Stream::try_put_string(const std::string& value) {
    return put_bytes(value.data(), value.size());
}

int RPC2Stream::put_bytes(const void* bytes, size_t n) {
    if (!output_started_) {
        begin_output();
    }
    return output_.put(attr_data, bytes, n);
}

namespace {

// Before a get: the next data attribute, reading the next packet when this one is used up.
// An answer ends with the packet that carries attr_end: nothing follows it.
int ensure_data(RPC2Stream& s) {
    RPC2Packet& in = s.input();
    if (in.has_attr(attr_data)) {
        return 0;
    }
    if (in.code() == rc_data && in.has_attr(attr_end)) {
        return ENOENT;
    }
    return s.next_data();
}

}  // namespace

int RPC2Stream::try_get_int(int& value) {
    int rc = ensure_data(*this);
    if (rc != 0) {
        return rc;
    }
    return input_.get_int(attr_data, value);
}

int RPC2Stream::try_get_time(time_t& value) {
    int v = 0;
    int rc = try_get_int(v);
    if (rc == 0) {
        value = static_cast<time_t>(v);
    }
    return rc;
}

int RPC2Stream::get_eight(uint64_t& value) {
    int rc = ensure_data(*this);
    if (rc != 0) {
        return rc;
    }
    uint8_t b[8];
    size_t size = sizeof b;
    size_t probe = 0;
    rc = input_.get(attr_data, nullptr, probe);
    if (rc == ENOENT) {
        return rc;
    }
    if (probe != sizeof b) {
        return EINVAL;
    }
    rc = input_.get(attr_data, b, size);
    if (rc != 0) {
        return rc;
    }
    value = get_be64(b);
    return 0;
}

int RPC2Stream::try_get_double(double& value) {
    uint64_t bits = 0;
    int rc = get_eight(bits);
    if (rc == 0) {
        std::memcpy(&value, &bits, sizeof value);
    }
    return rc;
}

int RPC2Stream::try_get_int64(long long& value) {
    uint64_t bits = 0;
    int rc = get_eight(bits);
    if (rc == 0) {
        value = static_cast<long long>(bits);
    }
    return rc;
}

int RPC2Stream::get_data_attribute(std::vector<uint8_t>& data) {
    int rc = ensure_data(*this);
    if (rc != 0) {
        return rc;
    }
    size_t size = 0;
    rc = input_.get(attr_data, nullptr, size);
    if (rc != EINVAL) {
        return rc;
    }
    try {
        data.resize(size);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    // Empty data still needs a non-null buffer to be taken.
    uint8_t empty = 0;
    return input_.get(attr_data, size ? data.data() : &empty, size);
}

int RPC2Stream::try_get_string(std::string& value) {
    std::vector<uint8_t> data;
    int rc = get_data_attribute(data);
    if (rc != 0) {
        return rc;
    }
    try {
        value.assign(data.begin(), data.end());
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

int RPC2Stream::try_get_bytes(std::vector<char>& value) {
    std::vector<uint8_t> data;
    int rc = get_data_attribute(data);
    if (rc != 0) {
        return rc;
    }
    try {
        value.assign(data.begin(), data.end());
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

int RPC2Stream::try_peek_size(size_t& size) {
    int rc = ensure_data(*this);
    if (rc != 0) {
        return rc;
    }
    // A size query: a null buffer moves nothing and gives EINVAL with the size.
    size = 0;
    rc = input_.get(attr_data, nullptr, size);
    return rc == EINVAL ? 0 : rc;
}

namespace {

int checked(int rc) {
    if (rc != 0) {
        throw rc;
    }
    return 0;
}

}  // namespace

void RPC2Stream::put_int(const int& value) {
    checked(try_put_int(value));
}
void RPC2Stream::put_time(const time_t& value) {
    checked(try_put_time(value));
}
void RPC2Stream::put_string(const std::string& value) {
    checked(try_put_string(value));
}
int RPC2Stream::get_int(int& value) {
    return checked(try_get_int(value));
}
int RPC2Stream::get_time(time_t& value) {
    return checked(try_get_time(value));
}
int RPC2Stream::get_double(double& value) {
    return checked(try_get_double(value));
}
int RPC2Stream::get_int64(long long& value) {
    return checked(try_get_int64(value));
}
int RPC2Stream::get_string(std::string& value) {
    return checked(try_get_string(value));
}
int RPC2Stream::get_bytes(std::vector<char>& value) {
    return checked(try_get_bytes(value));
}

int RPC2Stream::get_int() {
    int v = 0;
    get_int(v);
    return v;
}

time_t RPC2Stream::get_time() {
    time_t v = 0;
    get_time(v);
    return v;
}

double RPC2Stream::get_double() {
    double v = 0;
    get_double(v);
    return v;
}

std::string RPC2Stream::get_string() {
    std::string v;
    get_string(v);
    return v;
}

// The connection interface.

void RPC2Stream::destroy() {
    throw DBAStringError("not implemented");
}

int RPC2Stream::connect() {
    throw DBAStringError("not implemented");
}

RPC2Stream* RPC2Stream::clone() {
    throw DBAStringError("not implemented");
}

// In-process mode.

void RPC2Stream::deliver(void* message) {
    if (message == nullptr) {
        return;
    }
    {
        MutexLock lock(queue_mutex_);
        messages_.push_back(message);
    }
    queue_condition_.signal();
}

void* RPC2Stream::take_message() {
    MutexLock lock(queue_mutex_);
    while (messages_.empty()) {
        queue_condition_.timed_wait(queue_mutex_, 1);
    }
    void* m = messages_.front();
    messages_.pop_front();
    return m;
}

void RPC2Stream::clear_messages() {
    MutexLock lock(queue_mutex_);
    messages_.clear();
}

RPC2Stream* RPC2Stream::make_peer() {
    RPC2Stream* peer = new RPC2Stream(param_a_, 0);
    peer->queue_mode_ = true;
    peer->id_ = id_;
    return peer;
}

void RPC2Stream::push_input(const void* bytes, size_t n) {
    input_bytes_.emplace_back(static_cast<const char*>(bytes), n);
}

bool RPC2Stream::pop_output(std::string& bytes) {
    if (output_bytes_.empty()) {
        return false;
    }
    bytes = std::move(output_bytes_.front());
    output_bytes_.pop_front();
    return true;
}

}  // namespace WYN
