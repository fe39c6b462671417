// Alert logger: settings and the hand-off from the Logger.
#include "framework/smtp_logger.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace WYN {

SmtpLogger::SmtpLogger() : LogFacility("SMTP Logger") {
    set_recipient("root");
    set_sender("wyn5_core");
    set_hostname("localhost");
    set_relay("127.0.0.1", 25);
}

SmtpLogger::~SmtpLogger() = default;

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
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (host == nullptr) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_aton(host, &address.sin_addr) == 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
            return 22;
        }
        address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    MutexLock hold(settings_mutex_);
    relay_ = address;
    return 0;
}

int SmtpLogger::queue_message(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        return 22;
    }
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    va_list fill;
    va_copy(fill, args);
    vsnprintf(buffer.data(), buffer.size(), format, fill);
    va_end(fill);
    return queue_text(std::string(buffer.data(), static_cast<size_t>(length)));
}

int SmtpLogger::queue_text(const std::string&) {
    // Mailing is not wired in yet: the message is accepted and dropped.
    return 0;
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

}  // namespace WYN
