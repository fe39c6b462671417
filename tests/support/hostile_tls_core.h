// HostileTlsCore: a billing core on 127.0.0.1 that speaks just enough of the Dexo session layer
// for the programs and the client's tests (session init, an accept of any login or restore that
// names SSL type 0 to 3, the call's ack, its parameters and a fixed answer) and, at one
// function, turns hostile in one way that the simulated core or Python's ssl module cannot.
// Each connection is served on a thread of its own, which never gets SIGPIPE; every wait of the
// core ends by `seconds`. Written on OpenSSL with the Dexo packets encoded here, so it shares no
// code with dexo/.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace WYN {

class HostileTlsCore {
  public:
    enum class Mode {
        // TLS 1.2: one HelloRequest just before the complete answer; then nothing more leaves
        // the core (what it reads it takes apart only to see what the client did).
        renegotiate,
        // TLS 1.3: KeyUpdate messages with update_requested, a thousand to a write, without end
        // and without an answer; nothing is read any more (its receive buffer is 4 kB, so the
        // client's own KeyUpdates fill it).
        key_update,
        // TLS 1.3: the answer's first packet (its items without attr_end), then KeyUpdate
        // messages without update_requested, records without data, as fast as the socket
        // takes them, until the client goes.
        key_update_flood,
        // The answer's first packet, then rc_data packets (one int, 1) without attr_end, 5,000
        // to a write, as fast as the socket takes them, until the client goes.
        flood,
        // The call's ack, and then nothing is read any more (its receive buffer is 4 kB); no
        // answer.
        deaf,
        // The complete answer and one byte more, in one segment; the core stays.
        stray_byte,
        // The complete answer, one byte more and the hang-up (over TLS with close_notify), in
        // one segment.
        stray_byte_and_hang_up,
        // The complete answer, then the first three bytes of a packet and the hang-up (over TLS
        // with close_notify), in one segment.
        hang_up_behind_data,
        // TLS: the complete answer, a HelloRequest (a record without data) and the hang-up
        // without close_notify, in one segment.
        hang_up_behind_a_record,
        // What Options::before names, the complete answer and then what Options::behind names,
        // in one segment; then nothing is read, and the link is reset 50 ms later (unless
        // Options::stays or Options::reads_on).
        behind_answer,
        // TLS 1.3: KeyUpdate messages with update_requested, 5,000 of them, and the complete
        // answer behind them; for its first second the core reads nothing (its receive buffer
        // is 4 kB), so the client's own KeyUpdates fill a send buffer of a few kB and its read
        // has to wait to write; then it reads, taking apart what the client sends, as it
        // writes the rest.
        key_update_slow_reader,
    };

    // What a core in the mode behind_answer writes after the complete answer.
    enum class Behind {
        byte,                        // one data byte, a record of its own over TLS
        byte_in_the_answers_record,  // one data byte in the answer's own record (first only)
        key_update,                  // TLS 1.3: a KeyUpdate, update not requested
        key_update_requested,        // TLS 1.3: a KeyUpdate that asks the client for one
        ticket,                      // TLS 1.3: a NewSessionTicket
        hello_request,               // TLS 1.2: a HelloRequest
        close_notify,                // TLS: the close_notify alert, without the FIN
        header_part,                 // TLS: the first 3 bytes of a record header
        record_part,                 // TLS: a header of 32 bytes and 10 of them
        broken_record,               // TLS: a whole record of 32 bytes that does not decrypt
        // TLS 1.3: the first of the records (of 512 bytes) that carry one NewSessionTicket too
        // large for one; the rest never follows. Last of the steps; the core then only stays.
        ticket_first_record,
        // A record that holds only the first Options::header_bytes bytes of a handshake
        // message's 4-byte header: a NewSessionTicket or a KeyUpdate (TLS 1.3), a HelloRequest
        // (TLS 1.2); the rest never follows. Last of the steps.
        ticket_header_part,
        key_update_header_part,
        hello_request_header_part,
        // TLS 1.2: the warning alert no_renegotiation, as a peer that refused a renegotiation
        // sends it. Last of the steps.
        no_renegotiation_alert,
    };
    // A step by its name as above ("byte", "key_update", ...).
    static bool parse_behind(const std::string& name, Behind* out);

    // One data item of an answer: type 'i' int, 't' time, 'd' double, 'l' 64-bit int,
    // 's' string. Parsed from "i:5", "s:text" and so on.
    struct Item {
        char type = 'i';
        std::string text;
        static bool parse(const std::string& item, Item* out);
    };

    struct Options {
        Mode mode = Mode::renegotiate;
        // Named in the accept: 0 in the clear (not for the modes that need TLS), 1 or 2
        // anonymous DH (TLS 1.2), 3 certificate (TLS 1.3 for the KeyUpdate modes and the steps
        // behind the answer that need it, else TLS 1.2).
        int ssl_type = 2;
        int login_type = -1;  // attr_login_type of the accept; below 0 none
        std::string cert;     // type 3: certificate and key (PEM)
        std::string key;
        int hostile_function = 0;                  // the function id where the core turns hostile
        std::map<int, std::vector<Item>> answers;  // a function's answer items (else none)
        int seconds = 60;                          // how long the core holds any connection
        // The packets of a call's parameters; below 0, those that come before the client has
        // been quiet for 200 ms (the core knows no function's layout).
        int parameter_packets = -1;
        // behind_answer: what follows the answer, and whether the core then keeps the
        // connection, reading nothing, until the client goes (no FIN, no reset). SSL type 3
        // speaks TLS 1.3 when a step needs it, else TLS 1.2.
        std::vector<Behind> behind;
        bool stays = false;
        // behind_answer: records written just before the answer, in its segment (key updates,
        // tickets, a HelloRequest).
        std::vector<Behind> before;
        // behind_answer: the core then reads on as one that waits for the terminate would,
        // until the client goes or its TLS session fails (an OpenSSL core takes a refused
        // renegotiation as fatal, and drops the link).
        bool reads_on = false;
        // The bytes of a message's header that the *_header_part steps send: 1 to 3.
        int header_bytes = 3;

        // A core that turns hostile at function, whose answer is given.
        static Options at(Mode mode, int ssl_type, int function, std::vector<Item> answer) {
            Options o;
            o.mode = mode;
            o.ssl_type = ssl_type;
            o.hostile_function = function;
            o.answers[function] = std::move(answer);
            return o;
        }
    };

    // What the client did once the core turned hostile.
    enum class Renegotiation { none, client_hello, refused };
    struct Outcome {
        bool hostile = false;  // the core reached its hostile step
        Renegotiation renegotiation = Renegotiation::none;
        long key_updates = 0;         // KeyUpdate messages that went out
        bool client_hung_up = false;  // the client closed the connection before `seconds`
        bool terminated = false;      // reads_on: the client's terminate came
    };

    explicit HostileTlsCore(Options options);
    ~HostileTlsCore();
    HostileTlsCore(const HostileTlsCore&) = delete;
    HostileTlsCore& operator=(const HostileTlsCore&) = delete;

    // Listens on a free loopback port; 0 or an errno-like code, with a text in error().
    int start();
    // Ends every connection and joins the threads.
    void stop();
    int port() const { return port_; }
    // Why start() failed, else what first went wrong on a connection before its hostile step
    // was done in full (empty when nothing did). Final once stop() has returned.
    std::string error();

    // Waits up to timeout_ms until the connection that turned hostile has ended (the client
    // hung up or `seconds` passed); its outcome. Before that, the outcome so far.
    Outcome wait_outcome(int timeout_ms);
    // Whether the core has turned hostile on some connection by now, and whether that
    // connection has ended.
    bool turned_hostile();
    bool ended();
    static const char* name_of(Renegotiation r);

  private:
    void accept_loop();
    void serve(int fd, int connection);
    void record(int connection, const Outcome& o, bool ended);
    void fail(const char* what);

    Options options_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::string error_;  // under mutex_ once the core has started
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> connections_;
    int connection_count_ = 0;
    int hostile_connection_ = 0;  // the first that turned hostile
    Outcome outcome_;
    bool ended_ = false;
};

}  // namespace WYN
