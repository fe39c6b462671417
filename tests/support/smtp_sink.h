// SmtpSink: the SMTP sink (sim/smtp/smtp_sink.py) as a child process of a test. It starts the
// sink on a loopback port (a free one unless given) with a script of per-connection behaviours,
// waits for its port file, reads back what each connection sent and stops it in its destructor.
#pragma once

#include <sys/types.h>

#include <string>

namespace WYN {

class SmtpSink {
  public:
    // script: the JSON script ({"connections": [...], "default": {...}}), or empty for a relay
    // that accepts every mail.  listen_port: 0 for a free port.
    explicit SmtpSink(std::string script = std::string(), int listen_port = 0);
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    // Starts the child and waits (up to 20 s) for its port; 0 or an errno-like code, with a
    // text in error().
    int start();
    // Sends SIGTERM and waits for the child; its exit status, or -1 when it was not running.
    int stop();

    int port() const { return port_; }
    const std::string& error() const { return error_; }

    // Connections (counted from 1) that have ended, by their number.
    int ended() const;
    // Connections accepted so far, ended or not.
    int accepted() const;
    // Connections made to the sink before this call, once it has accepted every one of them: a
    // probe connection of its own, which the sink accepts after them, marks the point and is
    // not counted here (accepted() counts it afterwards).  -1 when the probe fails.
    int accepted_before_probe() const;
    // Waits (up to timeout_ms) until connection n, scripted with "hold_at", waits to be let go.
    bool wait_held(int n, int timeout_ms = 20000) const;
    // Lets a held connection n go on.
    void release(int n) const;
    // Waits (up to timeout_ms) until connection n has ended; how it ended ("client-closed",
    // "sink-closed", "reset", "stopped") or an empty string.
    std::string wait_ended(int n, int timeout_ms = 20000) const;
    // Every byte connection n sent; the decoded subject and body of its mail (empty when no
    // whole mail arrived).
    std::string bytes(int n) const;
    std::string subject(int n) const;
    std::string body(int n) const;

  private:
    std::string file(int n, const char* suffix) const;

    std::string script_;
    int listen_port_;
    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace WYN
