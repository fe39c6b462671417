// The alert logger that receives every log message of levels 0 to 2 from the Logger and mails
// it through the SMTP relay.  The Logger hands over the finished text (facility name, ": " and
// the expanded message) through queue_text, under its lock; queue_message is the same with a
// format.  At most 1,025 messages wait; a detached sender thread, started by the first of them,
// mails everything queued as one MIME message, waits, and mails again what came meanwhile, until
// it finds the queue empty.  What is still queued when the logger finishes (its destruction, or
// the program's normal exit for the Logger's own), with the lines of a mail it cuts off, goes
// out in one last pass of at most 5 s.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "framework/lock.h"
#include "framework/log_facility.h"

namespace WYN {

class SmtpLogger : public LogFacility {
  public:
    // What one mail carries.
    struct MailRecord {
        std::string recipient;  // RCPT TO and "To:"
        std::string sender;     // MAIL FROM and "From:"
        std::string subject;
        std::string text;
        std::string hostname;  // the HELO name
    };

    SmtpLogger();
    // Runs finish().
    virtual ~SmtpLogger();
    SmtpLogger(const SmtpLogger&) = delete;
    SmtpLogger& operator=(const SmtpLogger&) = delete;

    int set_recipient(const char* recipient);
    int set_sender(const char* sender);
    int set_hostname(const char* hostname);
    // IPv4 relay address that the sender thread mails to: a null host is the any-address, a
    // dotted address is taken as it is, any other name is resolved.  0, or 22 when the name
    // cannot be resolved.
    int set_relay(const char* host, int port);
    // The sender's waits: before its first pass, after the first pass and after every later
    // one (1, 30 and 900 seconds unless changed).
    void set_delays(int first_ms, int second_ms, int later_ms);
    // The longest wait for the connect, for each whole reply and for each whole send (30 s).
    void set_timeout(int ms);
    // The longest time of the last pass, all steps together (5 s); 0 drops what is left.
    void set_last_pass(int ms);

    // Formats the message and queues it.
    int queue_message(const char* format, va_list args);
    // Queues one finished message (cut to 8,095 characters) for the next mail and starts a
    // sender when none runs.  A full queue drops the message.  0.
    virtual int queue_text(const std::string& text);
    // Stops the sender thread, cutting off a dialogue in progress at its next step, and mails
    // what is still queued in one last pass within the last-pass time; a relay that refuses the
    // connection ends it at once.  The messages of a dialogue cut off before the relay took the
    // mail go first in that pass (a relay that had the whole mail may get it twice).  Messages
    // queued afterwards are dropped.  Runs once; the destructor and, for the Logger's alert
    // logger, the program's normal exit call it.
    void finish();

    // One SMTP dialogue with the relay (a null host is "127.0.0.1", port 0 is 25).  0 when the
    // mail was delivered, 32 when the dialogue failed, 22 when the relay cannot be resolved or
    // connected to.
    int send_mail(const char* relay_host, const MailRecord& record, int port);
    // The mail text: subject, From, To, the MIME headers and the base64 body.
    static void build_message(const MailRecord& record, std::string& out);

    std::string recipient();
    std::string sender();
    std::string hostname();
    sockaddr_in relay();
    // Whether a sender thread is running now.
    bool sender_running();
    // The messages waiting for the next pass.
    size_t queued();
    // Whether finish() has begun.
    bool finishing();
    // For tests: the sender thread runs the hook, holding no lock, as each of its pauses of ms
    // begins; a hook that blocks delays the pause.  An empty hook removes it.
    void set_pause_hook(std::function<void(int ms)> hook);

  private:
    static void* sender_entry(void* self);
    void sender_thread();
    // REQUIRES: queue_mutex_ held (by lock).  Waits up to ms unless the logger is stopping;
    // true when it is.
    bool pause(std::unique_lock<std::mutex>& lock, int ms);
    // The mail of the sender's subject with one line per message.
    MailRecord record_of(const std::deque<std::string>& messages);
    // send_mail with deadline (0: none) as the end of the whole dialogue.  Any dialogue but the
    // last pass registers its socket so that finish can cut it off, and is not begun once the
    // logger stops: then *stopped (when given) is set and the result is 22.  *stopped is also
    // set when the logger stopped during a dialogue that did not deliver the mail.
    int deliver(const char* relay_host, const MailRecord& record, int port, long long deadline,
                bool last_pass, bool* stopped);
    // The dialogue on a connected socket; 0 or 32.
    int run_dialogue(int fd, const MailRecord& record, int timeout_ms, long long deadline);

    Mutex settings_mutex_;
    sockaddr_in relay_{};
    std::string recipient_;
    std::string sender_;
    std::string hostname_;
    int timeout_ms_ = 30000;
    int last_pass_ms_ = 5000;

    std::mutex format_mutex_;
    char format_buffer_[8096];

    std::mutex queue_mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    int first_delay_ms_ = 1000;
    int second_delay_ms_ = 30000;
    int later_delay_ms_ = 900000;
    bool running_ = false;
    bool stopping_ = false;
    std::function<void(int)> pause_hook_;
    // The socket of the dialogue in progress, so that the destructor can cut it off.
    int dialogue_fd_ = -1;
};

// Appends the base64 form (RFC 4648, padded with "=", no line breaks) of the bytes to out.
void base64_encode(const char* data, unsigned length, std::string& out);
void base64_encode(const std::string& data, std::string& out);

}  // namespace WYN
