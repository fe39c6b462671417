// SimCore: the simulated billing core (sim/core/dexo_core.py) as a child process of a test.
// It starts the simulator on a free loopback port with a scenario, waits for its port file,
// reads its ledger (one JSON object a line) and stops it in its destructor. Only the C++
// standard library and POSIX are used, so any test binary can link it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace WYN {

class SimCore {
  public:
    // TLS files handed to the simulator; types 1 and 2 need dh, type 3 cert and key.
    struct Tls {
        std::string cert;
        std::string key;
        std::string dh;
    };

    // scenario: a JSON text (first non-blank character "{") or the path of a scenario file.
    explicit SimCore(std::string scenario, Tls tls = Tls());
    ~SimCore();
    SimCore(const SimCore&) = delete;
    SimCore& operator=(const SimCore&) = delete;

    // Starts the child and waits (up to 20 s) for its port file; 0 or an errno-like code,
    // with a text in error(). The child gets SIGTERM when the starting thread ends, so start
    // it from a thread that outlives this object. port 0 takes a free port; a test that
    // restarts the core after stop() can give the old port again (the ledger goes on in the
    // same file; sessions of the first run are gone).
    int start(int port = 0);
    // Sends SIGTERM and waits for the child; its exit status, or -1 when it was not running.
    int stop();

    int port() const { return port_; }
    bool running() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    const std::string& ledger_path() const { return ledger_path_; }
    // What the child wrote to standard output and standard error.
    std::string output() const;

    // The ledger as it stands now, one JSON text per line.
    std::vector<std::string> ledger() const;
    // The ledger lines whose "ev" is the given event.
    std::vector<std::string> events(const std::string& ev) const;
    // Waits (up to timeout_ms) until a ledger line satisfies pred; the first such line, or
    // an empty string. The core writes an event after it acted, so a test that has just seen
    // the core's answer waits here rather than reading at once.
    std::string wait_for(const std::function<bool(const std::string&)>& pred,
                         int timeout_ms = 10000) const;
    std::string wait_for_event(const std::string& ev, const std::string& key = std::string(),
                               const std::string& json_value = std::string(),
                               int timeout_ms = 10000) const;
    // Waits (up to timeout_ms) until every connection opened after the first `from` ledger
    // lines has disconnected; the ledger lines from there on. A web program's request is over
    // for the core once this returns.
    std::vector<std::string> lines_once_closed(size_t from, int timeout_ms = 10000) const;

    // Whether a ledger line holds "key":value anywhere, value written as JSON ("\"alice\"",
    // "17412", "true", "null"). The ledger is written compactly, without blanks.
    static bool has(const std::string& line, const std::string& key, const std::string& json_value);
    static bool has(const std::string& line, const std::string& key, long long value);
    // A text value, quoted and escaped as the ledger writes it (ASCII; others as \uXXXX).
    static bool has_text(const std::string& line, const std::string& key, const std::string& text);
    static std::string json_quote(const std::string& text);

    // Makes a self-signed certificate, its key and 2048-bit ffdhe2048 DH parameters in dir
    // with the openssl command; 0 or an errno-like code.
    static int make_tls_files(const std::string& dir, Tls* out);

    // The simulator script: $WYN_SOURCE_DIR/sim/core/dexo_core.py, else the source dir the
    // helper was built from.
    static std::string script_path();
    // A scenario shipped with the simulator, such as "default.json".
    static std::string scenario_file(const std::string& name);

  private:
    std::string scenario_;
    Tls tls_;
    std::string dir_;
    std::string scenario_path_;
    std::string ledger_path_;
    std::string port_path_;
    std::string output_path_;
    std::string error_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace WYN
