// Alert logger: settings, the queue and its sender thread, the SMTP dialogue and the mail text.
#include "framework/smtp_logger.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "framework/logger.h"

namespace WYN {

namespace {

// A queued message is cut to what the format buffer holds.
const size_t kMaxMessage = 8095;
// At most this many messages wait; later ones are dropped until the next pass.
const size_t kMaxQueued = 1025;
// A reply longer than this fails the dialogue.
const size_t kMaxReply = 65536;

const char kSubject[] = "mail from wyn5_core, critical errors";

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The wait for one step: its own limit, cut to what is left before the deadline (0: none).
int step_timeout(int timeout_ms, long long deadline) {
    if (deadline == 0) {
        return timeout_ms;
    }
    long long left = deadline - now_ms();
    return left <= 0 ? 0 : (left < timeout_ms ? static_cast<int>(left) : timeout_ms);
}

// Fills address with host (null: the any-address; dotted: taken as it is; else resolved, the
// first IPv4 address) and port.  0, or 22 when the name cannot be resolved.
int resolve_ipv4(const char* host, int port, sockaddr_in* address) {
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    if (host == nullptr) {
        address->sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    if (inet_aton(host, &address->sin_addr) != 0) {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return 22;
    }
    address->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

// Waits until fd is ready for events or the deadline passes; a signal does not end the wait
// early.  1 ready, 0 timed out, -1 failed.
int wait_ready(int fd, short events, long long deadline) {
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            return 0;
        }
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, static_cast<int>(left > 60000 ? 60000 : left));
        if (ready > 0) {
            return 1;
        }
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
    }
}

// Connects the non-blocking socket within timeout_ms; true when connected.
bool connect_within(int fd, const sockaddr_in& address, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return false;
    }
    if (wait_ready(fd, POLLOUT, deadline) != 1) {
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Sends every byte within timeout_ms, going on after short counts and signals, without
// SIGPIPE when the peer has gone.  true when all was sent.
bool send_all(int fd, const char* data, size_t length, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    while (length > 0) {
        ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_ready(fd, POLLOUT, deadline) != 1) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Reads replies as lines ending in CR LF.  A reply ends at the first line whose fourth
// character is not "-"; its code is the first three characters of its first line.  Bytes
// after a reply stay for the next one.
class ReplyReader {
  public:
    explicit ReplyReader(int fd) : fd_(fd) {}

    // The reply's code within timeout_ms; false on a receive error, a closed connection, a
    // timeout or a reply over 64 KiB.
    bool read(int timeout_ms, std::string* code) {
        long long deadline = now_ms() + timeout_ms;
        size_t scanned = 0;
        for (;;) {
            for (size_t end; (end = pending_.find("\r\n", scanned)) != std::string::npos;) {
                size_t length = end - scanned;
                if (length < 4 || pending_[scanned + 3] != '-') {
                    *code = pending_.substr(0, 3);
                    pending_.erase(0, end + 2);
                    return true;
                }
                scanned = end + 2;
            }
            if (pending_.size() > kMaxReply) {
                return false;
            }
            char buffer[4096];
            ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0) {
                pending_.append(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                return false;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (wait_ready(fd_, POLLIN, deadline) != 1) {
                    return false;
                }
            } else if (errno != EINTR) {
                return false;
            }
        }
    }

  private:
    int fd_;
    std::string pending_;
};

// A command formatted into 256 bytes; a longer one is cut to 255 characters.
std::string command(const char* format, const std::string& value) {
    char buffer[256];
    int length = snprintf(buffer, sizeof buffer, format, value.c_str());
    if (length < 0) {
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(length) < sizeof buffer
                                   ? static_cast<size_t>(length)
                                   : sizeof buffer - 1);
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void base64_encode(const char* data, unsigned length, std::string& out) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    out.reserve(out.size() + (length + 2) / 3 * 4);
    unsigned i = 0;
    for (; i + 3 <= length; i += 3) {
        unsigned group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += kAlphabet[group >> 18 & 63];
        out += kAlphabet[group >> 12 & 63];
        out += kAlphabet[group >> 6 & 63];
        out += kAlphabet[group & 63];
    }
    if (i < length) {
        unsigned group = bytes[i] << 16 | (i + 1 < length ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[group >> 18 & 63];
        out += kAlphabet[group >> 12 & 63];
        out += i + 1 < length ? kAlphabet[group >> 6 & 63] : '=';
        out += '=';
    }
}

void base64_encode(const std::string& data, std::string& out) {
    base64_encode(data.data(), static_cast<unsigned>(data.size()), out);
}

SmtpLogger::SmtpLogger() : LogFacility("SMTP Logger") {
    std::memset(format_buffer_, 0, sizeof format_buffer_);
    set_recipient("root");
    set_sender("wyn5_core");
    set_hostname("localhost");
    set_relay("127.0.0.1", 25);
}

SmtpLogger::~SmtpLogger() {
    finish();
}

void SmtpLogger::finish() {
    std::deque<std::string> left;
    int limit;
    {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        if (dialogue_fd_ >= 0) {
            shutdown(dialogue_fd_, SHUT_RDWR);
        }
        wake_.notify_all();
        wake_.wait(lock, [this] { return !running_; });
        left.swap(queue_);
        limit = last_pass_ms_;
    }
    if (left.empty() || limit <= 0) {
        return;
    }
    sockaddr_in address = relay();
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    deliver(host, record_of(left), ntohs(address.sin_port), now_ms() + limit, true, nullptr);
}

int SmtpLogger::set_recipient(const char* recipient) {
    MutexLock hold(settings_mutex_);
    recipient_ = recipient != nullptr ? recipient : "";
    return 0;
}

int SmtpLogger::set_sender(const char* sender) {
    MutexLock hold(settings_mutex_);
    sender_ = sender != nullptr ? sender : "";
    return 0;
}

int SmtpLogger::set_hostname(const char* hostname) {
    MutexLock hold(settings_mutex_);
    hostname_ = hostname != nullptr ? hostname : "";
    return 0;
}

int SmtpLogger::set_relay(const char* host, int port) {
    sockaddr_in address;
    if (resolve_ipv4(host, port, &address) != 0) {
        return 22;
    }
    MutexLock hold(settings_mutex_);
    relay_ = address;
    return 0;
}

void SmtpLogger::set_delays(int first_ms, int second_ms, int later_ms) {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    first_delay_ms_ = first_ms;
    second_delay_ms_ = second_ms;
    later_delay_ms_ = later_ms;
}

void SmtpLogger::set_timeout(int ms) {
    MutexLock hold(settings_mutex_);
    timeout_ms_ = ms;
}

void SmtpLogger::set_last_pass(int ms) {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    last_pass_ms_ = ms;
}

int SmtpLogger::queue_message(const char* format, va_list args) {
    std::string text;
    {
        std::lock_guard<std::mutex> hold(format_mutex_);
        int length = vsnprintf(format_buffer_, sizeof format_buffer_, format, args);
        if (length < 0) {
            return 22;
        }
        text = format_buffer_;
    }
    return queue_text(text);
}

int SmtpLogger::queue_text(const std::string& text) {
    std::string message = text.substr(0, kMaxMessage);
    std::lock_guard<std::mutex> hold(queue_mutex_);
    if (stopping_) {
        return 0;
    }
    if (queue_.size() < kMaxQueued) {
        queue_.push_back(std::move(message));
    }
    if (!running_) {
        // A sender that cannot start now leaves the message queued for the next one.
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        running_ = pthread_create(&thread, &attributes, &SmtpLogger::sender_entry, this) == 0;
        pthread_attr_destroy(&attributes);
    }
    return 0;
}

void* SmtpLogger::sender_entry(void* self) {
    static_cast<SmtpLogger*>(self)->sender_thread();
    return nullptr;
}

bool SmtpLogger::pause(std::unique_lock<std::mutex>& lock, int ms) {
    if (pause_hook_ && !stopping_) {
        std::function<void(int)> hook = pause_hook_;
        lock.unlock();
        hook(ms);
        lock.lock();
    }
    // A condition-variable wait on the steady clock: neither signals nor clock changes cut it
    // short, and the destructor ends it at once.
    return wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void SmtpLogger::sender_thread() {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    pause(lock, first_delay_ms_);
    for (bool first = true;; first = false) {
        if (stopping_ || (!first && queue_.empty())) {
            // Notified under the lock: once the destructor sees this, the thread no longer
            // touches the object.
            running_ = false;
            wake_.notify_all();
            return;
        }
        std::deque<std::string> taken;
        taken.swap(queue_);
        lock.unlock();
        bool stopped = false;
        if (!taken.empty()) {
            sockaddr_in address = relay();
            char host[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
            // A failed delivery is not tried again; its messages are lost.
            deliver(host, record_of(taken), ntohs(address.sin_port), 0, false, &stopped);
        }
        lock.lock();
        if (stopped) {
            // Taken but not delivered: they are the oldest of what the last pass mails.
            taken.insert(taken.end(), queue_.begin(), queue_.end());
            if (taken.size() > kMaxQueued) {
                taken.resize(kMaxQueued);
            }
            queue_.swap(taken);
        }
        pause(lock, first ? second_delay_ms_ : later_delay_ms_);
    }
}

SmtpLogger::MailRecord SmtpLogger::record_of(const std::deque<std::string>& messages) {
    MailRecord record;
    record.recipient = recipient();
    record.sender = sender();
    record.hostname = hostname();
    record.subject = kSubject;
    for (const std::string& message : messages) {
        record.text += message;
        record.text += '\n';
    }
    return record;
}

int SmtpLogger::send_mail(const char* relay_host, const MailRecord& record, int port) {
    return deliver(relay_host, record, port, 0, false, nullptr);
}

int SmtpLogger::deliver(const char* relay_host, const MailRecord& record, int port,
                        long long deadline, bool last_pass, bool* stopped) {
    const char* shown = relay_host != nullptr ? relay_host : "";
    log_named(nullptr, L_DEBUG, "", "Start sending email to <%s> using relay <%s>",
              record.recipient.c_str(), shown);
    sockaddr_in address;
    if (resolve_ipv4(relay_host != nullptr ? relay_host : "127.0.0.1", port != 0 ? port : 25,
                     &address) != 0) {
        log_named(nullptr, L_ERROR, "", "Can't send email to <%s> using relay <%s>",
                  record.recipient.c_str(), shown);
        return 22;
    }
    int timeout_ms;
    {
        MutexLock hold(settings_mutex_);
        timeout_ms = timeout_ms_;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 22;
    }
    if (!last_pass) {
        // Checked where finish() looks for the socket: either it cuts this dialogue off, or the
        // dialogue is not begun.
        std::lock_guard<std::mutex> hold(queue_mutex_);
        if (stopping_) {
            close(fd);
            if (stopped != nullptr) {
                *stopped = true;
            }
            return 22;
        }
        dialogue_fd_ = fd;
    }
    int result = 22;
    if (connect_within(fd, address, step_timeout(timeout_ms, deadline))) {
        result = run_dialogue(fd, record, timeout_ms, deadline);
        log_named(nullptr, L_DEBUG, "", "Finish sending email to <%s> using relay <%s>",
                  record.recipient.c_str(), shown);
    }
    if (!last_pass) {
        std::lock_guard<std::mutex> hold(queue_mutex_);
        dialogue_fd_ = -1;
        // Cut off, or failed just before the logger stopped: mailed again rather than lost.
        if (stopping_ && result != 0 && stopped != nullptr) {
            *stopped = true;
        }
    }
    close(fd);
    return result;
}

int SmtpLogger::run_dialogue(int fd, const MailRecord& record, int timeout_ms, long long deadline) {
    ReplyReader replies(fd);
    std::string code;
    const struct {
        const char* expected;
        std::string then;
    } steps[] = {
        {"220", command("HELO %s\r\n", record.hostname)},
        {"250", command("MAIL FROM: <%s>\r\n", record.sender)},
        {"250", command("RCPT TO: <%s>\r\n", record.recipient)},
        {"250", "DATA\r\n"},
    };
    for (const auto& step : steps) {
        if (!replies.read(step_timeout(timeout_ms, deadline), &code) || code != step.expected) {
            return 32;
        }
        if (!send_all(fd, step.then.data(), step.then.size(), step_timeout(timeout_ms, deadline))) {
            return 32;
        }
    }
    if (!replies.read(step_timeout(timeout_ms, deadline), &code) || code != "354") {
        return 32;
    }
    log_named(nullptr, L_DEBUG, "", "Sending email. Data <%s>", record.text.c_str());
    std::string mail;
    build_message(record, mail);
    mail += "\r\n.\r\n";
    if (!send_all(fd, mail.data(), mail.size(), step_timeout(timeout_ms, deadline))) {
        return 32;
    }
    if (!replies.read(step_timeout(timeout_ms, deadline), &code) || code != "250") {
        return 32;
    }
    return 0;
}

void SmtpLogger::build_message(const MailRecord& record, std::string& out) {
    out = "Subject:=?utf-8?B?";
    base64_encode(record.subject, out);
    out += "?=\r\n";
    out += "From:" + record.sender + "\r\n";
    out += "To:" + record.recipient + "\r\n";
    out += "Content-Type: text/plain;charset=\"UTF-8\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    base64_encode(record.text, out);
    out += "\r\n\r\n";
}

std::string SmtpLogger::recipient() {
    MutexLock hold(settings_mutex_);
    return recipient_;
}

std::string SmtpLogger::sender() {
    MutexLock hold(settings_mutex_);
    return sender_;
}

std::string SmtpLogger::hostname() {
    MutexLock hold(settings_mutex_);
    return hostname_;
}

sockaddr_in SmtpLogger::relay() {
    MutexLock hold(settings_mutex_);
    return relay_;
}

bool SmtpLogger::sender_running() {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    return running_;
}

size_t SmtpLogger::queued() {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    return queue_.size();
}

bool SmtpLogger::finishing() {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    return stopping_;
}

void SmtpLogger::set_pause_hook(std::function<void(int ms)> hook) {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    pause_hook_ = std::move(hook);
}

}  // namespace WYN
