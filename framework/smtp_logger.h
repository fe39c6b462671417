// The alert logger that receives every log message of levels 0 to 2 from the Logger and mails
// it through the SMTP relay.  The Logger hands over the finished text (facility name, ": " and
// the expanded message) through queue_text; queue_message is the same with a format.
#pragma once

#include <netinet/in.h>

#include <cstdarg>
#include <string>

#include "framework/lock.h"
#include "framework/log_facility.h"

namespace WYN {

class SmtpLogger : public LogFacility {
  public:
    SmtpLogger();
    virtual ~SmtpLogger();

    int set_recipient(const char* recipient);
    int set_sender(const char* sender);
    int set_hostname(const char* hostname);
    // IPv4 relay address: a null host is the any-address, a dotted address is taken as it is,
    // any other name is resolved.  0, or 22 when the name cannot be resolved.
    int set_relay(const char* host, int port);

    // Formats the message and queues it.
    int queue_message(const char* format, va_list args);
    // Queues one finished message for the next mail; 0.
    virtual int queue_text(const std::string& text);

    std::string recipient();
    std::string sender();
    std::string hostname();
    sockaddr_in relay();

  private:
    Mutex settings_mutex_;
    sockaddr_in relay_{};
    std::string recipient_;
    std::string sender_;
    std::string hostname_;
};

}  // namespace WYN
