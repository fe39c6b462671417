// RADIUS UDP socket with its receive thread.
#include "feedcollect/radius_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "framework/logger.h"

namespace Radius {

namespace {

// The poll step in milliseconds. It bounds how long the receive loop takes to notice a stop
// request, and it is also the pause after a poll failure or an invalid descriptor.
constexpr int kPollMs = 50;

// Returns the absolute CLOCK_MONOTONIC time ms milliseconds from now, with nanoseconds carried
// into seconds. For example, ms 1500 at 7.7 s gives 8.7 s plus 0.5 s, which is 9.2 s.
timespec deadline_after(int ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace

// The condition variable is set to the monotonic clock so that pthread_cond_timedwait measures the
// deadlines from deadline_after on the same clock, and a change of the wall clock does not move
// them.
RadiusSocket::RadiusSocket() : WYN::LogFacility("RadiusSocket") {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&notify_, &attributes);
    pthread_condattr_destroy(&attributes);
}

// The thread is joined before the descriptor is closed, so run() never polls a closed or reused
// descriptor. The condition is destroyed last because the thread broadcasts on it.
RadiusSocket::~RadiusSocket() {
    // The receive loop looks at the stop flag after every poll step.
    request_stop();
    join();
    close();
    pthread_cond_destroy(&notify_);
}

// Creates an unbound socket; the kernel picks a local port at the first sendto. The errno value is
// thrown as an int.
void RadiusSocket::open() {
    if (open_)
        return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        const int error = errno;
        WYN::log_facility(this, 3, "socket failed: %s", std::strerror(error));
        throw error;
    }
    fd_ = fd;
    open_ = true;
}

// A null host, or text that inet_aton rejects, falls back to INADDR_ANY. The return is always 0.
int RadiusSocket::set_local_address(const char* host, uint16_t port) {
    std::memset(&local_, 0, sizeof local_);
    local_.sin_family = AF_INET;
    local_.sin_port = htons(port);
    if (host == nullptr || inet_aton(host, &local_.sin_addr) == 0) {
        local_.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    return 0;
}

// An already open socket, including one made by open(), is left as it is and not bound. On a bind
// failure the new descriptor is closed before errno is thrown, so nothing leaks.
void RadiusSocket::bind_local() {
    if (open_)
        return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        const int error = errno;
        WYN::log_facility(this, 3, "socket failed: %s", std::strerror(error));
        throw error;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local_), sizeof local_) != 0) {
        const int error = errno;
        WYN::log_facility(this, 3, "bind failed: %s", std::strerror(error));
        ::close(fd);
        throw error;
    }
    socklen_t length = sizeof local_;
    // Reads back the bound address so that a requested port 0 becomes the port the kernel chose,
    // which local_address() then reports.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local_), &length);
    std::string text;
    address_text(local_, text);
    WYN::log_facility(this, 6, "Listening on %s:%d", text.c_str(), ntohs(local_.sin_port));
    fd_ = fd;
    open_ = true;
}

void RadiusSocket::address_text(const sockaddr_in& address, std::string& text) {
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof buffer);
    text = buffer;
}

// Can be called again safely; each call after the first finds fd_ at -1 and returns 0.
int RadiusSocket::close() {
    if (fd_ < 0) {
        open_ = false;
        return 0;
    }
    const int rc = ::close(fd_);
    fd_ = -1;
    open_ = false;
    return rc;
}

void RadiusSocket::send(RadiusPacket& packet, const sockaddr_in& to, const std::string& secret) {
    WYN::log_facility(this, 7, "Moving RADIUS packet into send queue");
    std::vector<uint8_t> bytes;
    const int rc = secret.empty() ? packet.pack_to(nullptr, bytes)
                                  : packet.pack_accounting(secret.c_str(), bytes);
    if (rc != 0) {
        WYN::log_facility(this, 7, "Unable to pack RADIUS packet: %d", rc);
        throw rc;
    }
    // Bytes 4 to 19 of a packed RADIUS packet hold the Request Authenticator. This copy is kept
    // for verifying the reply's Response Authenticator.
    std::memcpy(last_authenticator_, bytes.data() + 4, 16);
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 1) {
        WYN::log_facility(this, 7, "RADIUS raw data failed to sent");
    } else {
        WYN::log_facility(this, 7, "RADIUS raw data sent");
    }
}

// Only the queue access runs under notify_mutex_. Unpacking happens after the lock is released, so
// the receive thread is not held up by it.
void RadiusSocket::receive(RadiusPacket& packet, sockaddr_in& from, int timeout_ms) {
    Datagram datagram;
    {
        WYN::ScopedLock lock(notify_mutex_);
        if (received_.empty()) {
            WYN::log_facility(this, 7, "Waiting for RADIUS raw data");
            // A zero timeout does not wait: an empty queue gives the time-out code 110 at once.
            if (timeout_ms == 0)
                throw 110;
            // A negative timeout waits for exactly one wake-up. If that wake-up leaves the queue
            // empty, the check below throws -1.
            if (timeout_ms < 0) {
                pthread_cond_wait(&notify_, notify_mutex_.native());
                ++wait_rounds_;
            } else {
                const timespec deadline = deadline_after(timeout_ms);
                // The loop absorbs spurious wake-ups: each wake counts one round, and only
                // ETIMEDOUT ends the wait early.
                while (received_.empty()) {
                    const int waited =
                        pthread_cond_timedwait(&notify_, notify_mutex_.native(), &deadline);
                    ++wait_rounds_;
                    if (waited == ETIMEDOUT)
                        break;
                }
                // The queue is checked again after a time-out, because a datagram pushed just at
                // the deadline is still taken.
                if (received_.empty())
                    throw 110;
            }
        }
        if (received_.empty()) {
            lock.unlock();
            WYN::log_facility(this, 7, "Unknown error");
            throw -1;
        }
        // The oldest datagram is taken first, so replies come out in arrival order.
        datagram = std::move(received_.front());
        received_.pop_front();
    }
    WYN::log_facility(this, 7, "RADIUS raw data obtained");
    // The raw bytes are stored before unpacking, so the packet keeps them even when unpack fails.
    try {
        packet.set_raw(datagram.bytes.data(), datagram.bytes.size());
    } catch (const std::bad_alloc&) {
        WYN::log_facility(this, 7, "Unknown error");
        throw -1;
    }
    const int rc = packet.unpack(datagram.bytes.data(), datagram.bytes.size());
    if (rc != 0) {
        WYN::log_facility(this, 7, "Unable to unpack RADIUS packet: %d", rc);
        throw rc;
    }
    from = datagram.from;
}

// A recv without MSG_PEEK removes the datagram that was only peeked, so the next poll does not
// report it again. Whatever it returns is ignored.
void RadiusSocket::drop_datagram() {
    ::recv(fd_, buffer_, sizeof buffer_, 0);
}

// Each round is one poll step of at most kPollMs, then a header peek, then length checks, then the
// real read. Only a datagram whose length field lies within kHeaderSize to kMaxPacketSize reaches
// the queue.
void RadiusSocket::run() {
    while (!stop_requested()) {
        wait_unlocked();
        pollfd ready = {fd_, POLLIN, 0};
        const int rc = ::poll(&ready, 1, kPollMs);
        if (rc == 0)
            continue;
        if (rc < 0) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN)
                continue;
            WYN::log_facility(this, 7, "poll failed: %s", std::strerror(error));
            usleep(kPollMs * 1000);  // a lasting failure must not make the loop spin
            continue;
        }
        if ((ready.revents & POLLIN) == 0) {
            // An error without data: read the pending error so that it does not stay raised.
            if ((ready.revents & POLLERR) != 0) {
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
            }
            if ((ready.revents & POLLNVAL) != 0)
                usleep(kPollMs * 1000);
            continue;
        }

        uint8_t head[kHeaderSize];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        // MSG_PEEK reads the header without consuming the datagram, so its length field can be
        // checked before the real read.
        const ssize_t peeked = ::recvfrom(fd_, head, sizeof head, MSG_PEEK,
                                          reinterpret_cast<sockaddr*>(&from), &from_length);
        if (peeked < 0) {
            WYN::log_facility(this, 7, "recvfrom failed: %s", std::strerror(errno));
            continue;
        }
        // A zero-length UDP datagram peeks as 0 bytes; it must still be dropped, or poll keeps
        // reporting it.
        if (peeked == 0) {
            WYN::log_facility(this, 7, "socket disconnect found, it's strange");
            drop_datagram();
            continue;
        }
        if (static_cast<size_t>(peeked) < kHeaderSize) {
            WYN::log_facility(this, 7, "short datagram received, skipping");
            drop_datagram();
            continue;
        }
        // The big-endian length field at bytes 2 and 3. Bytes 0x13 0x88 give 5000, which is above
        // kMaxPacketSize and is dropped. A field below kHeaderSize, such as 2 or 19, gets the same
        // "long" message.
        const size_t length = (static_cast<size_t>(head[2]) << 8) | head[3];
        if (length < kHeaderSize || length > kMaxPacketSize) {
            WYN::log_facility(this, 7, "long datagram received, skipping");
            drop_datagram();
            continue;
        }
        // A datagram longer than its length field is cut to that length.
        from_length = sizeof from;
        // On a UDP socket, reading exactly length bytes discards the rest of the datagram. A
        // datagram shorter than its field returns fewer bytes and fails the check below, but it is
        // consumed all the same.
        const ssize_t got =
            ::recvfrom(fd_, buffer_, length, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 0 || static_cast<size_t>(got) != length) {
            WYN::log_facility(this, 7, "unable to receive RADIUS datagram");
            continue;
        }
        // While no reply is awaited, datagrams are still read and logged as received, but none is
        // queued.
        if (!no_reply_) {
            try {
                Datagram datagram{std::vector<uint8_t>(buffer_, buffer_ + length), from};
                // The push and the broadcast happen under the mutex that receive() waits with, so
                // a waiter cannot miss a datagram between its empty check and its wait.
                WYN::MutexLock lock(notify_mutex_);
                received_.push_back(std::move(datagram));
                pthread_cond_broadcast(&notify_);
            } catch (const std::bad_alloc&) {
                WYN::log_facility(this, 7, "Unknown error");
                continue;
            }
        }
        WYN::log_facility(this, 7, "RADIUS packet successfully received");
    }
}

}  // namespace Radius
