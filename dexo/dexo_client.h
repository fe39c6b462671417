// One connection of a program to the billing core over Dexo: it opens a session with a login
// and an MD5 challenge digest, or restores one by its key (skey: the 16-byte session id as 32
// lower-case hexadecimal digits), optionally switches the link to SSL after the accept, calls
// core functions by id with typed parameters and results, and closes the session, keeping it on
// the core (disconnect) or ending it (close_session).
//
//   WYN::DexoClient c(host, port);
//   c.request_ssl();                                    // optional: SSL type 2
//   if (c.login(login, password, client_ip) != 0) ...   // or restore_session(..., skey)
//   c.begin_params(); c.put_int(1); c.put_string("x");  // the parameters, built first
//   c.call(id);                                         // throws int
//   c.end_params();                                     // they follow the core's ack
//   int n = c.get_int(); std::string s = c.get_string();
//   c.end_call();
//   c.disconnect();                                     // or close_session()
//
// Raw operations return errno-like codes; call, the puts and the gets throw them as int.
// A client whose stream went bad is not reused: make a new one or a copy.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "dexo/rpc2_packet.h"
#include "dexo/rpc2_stream.h"

namespace WYN {

class DexoClient {
  public:
    static constexpr uint16_t default_port = 11758;

    DexoClient(const char* host, uint16_t port);
    DexoClient();
    // A clean connection with the same address, credentials, login type and SSL type.
    DexoClient(const DexoClient& other);
    DexoClient& operator=(const DexoClient&) = delete;
    ~DexoClient();

    // The answer timeout of the streams of clients made from now on (a copy takes its
    // original's): each wait for the core ends after that many seconds (0: no limit, the start).
    static void set_default_timeout(int seconds);
    static int default_timeout();
    // The answer timeout a program uses: fallback, unless WYN_CORE_ANSWER_TIMEOUT holds a
    // positive number of seconds (tests shorten the wait with it).
    static int answer_timeout(int fallback);

    // Settings.
    // 0, 2 for a null host, 12 out of memory, or the resolver's h_errno; unchanged on failure.
    int set_address(const char* host, uint16_t port);
    int set_credentials(const char* login, const char* password);
    void set_user_login_type() { login_type_ = 1; }
    void set_card_login_type() { login_type_ = 2; }
    void request_ssl() { ssl_type_ = ssl_sslv3_adh; }
    void set_ssl_type(int type) { ssl_type_ = type; }
    int login_type() const { return login_type_; }
    int ssl_type() const { return ssl_type_; }

    // Connection and session. ip is the client address word of attr_client_ip (0 = none);
    // the text forms take a dotted address (null or invalid: none).
    int connect();
    int close_socket();
    int open_session(int ip);
    int login(const char* login, const char* password, const char* ip);
    int open_session_by_key(const char* skey, int ip);
    int restore_session(const char* login, const char* password, const char* ip, const char* skey);
    int close_session();
    int disconnect();
    // close_session for the one caller that must know whether its session ended: 0 when the
    // terminate was written in full, within the bound of a wait, to a core that had neither
    // closed the link before it nor left bytes unread on it, on a link where the client never
    // refused a renegotiation; EPIPE when it was not (the session may then be open on the
    // core; close_fault says why); 22 when not connected. close_session and disconnect answer
    // 0 whatever became of their write, which is bounded the same way. Part of a handshake
    // message whose header has come whole fails it without a write, which could not go out
    // before the rest of that message came.
    int close_session_checked();
    // Why the last checked close failed; none after one that succeeded.
    enum class CloseFault { none, hung_up, bytes_left, renegotiation_refused, not_written };
    CloseFault close_fault() const { return close_fault_; }
    // The fault as a few words for a log line ("the core hung up", ...).
    static const char* describe(CloseFault fault);
    int is_connected() const { return connected_; }
    // The wait of the last session open or restore that ran out, if one did. The connect and
    // the SSL handshake wait within the same bound as the session init; when theirs runs out
    // they fail with their own codes (22, 13), and the stream is marked timed out too.
    enum class OpenWait { none, connect, session_init, access_answer, handshake };
    OpenWait open_wait_ran_out() const { return open_wait_ran_out_; }

    // Session key.
    int get_session_key(std::string& skey) const;
    int get_skey(std::string& skey) const { return get_session_key(skey); }
    // Sets the session id from 32 hexadecimal digits; other text leaves it unchanged.
    void set_session_key(const std::string& skey) { set_session_key(skey.c_str()); }
    void set_session_key(const char* skey);
    const uint8_t* session_id() const { return session_id_; }
    // REQUIRES: text holds 33 bytes. Writes 32 lower-case digits and a terminating zero.
    static int key_to_hex(const uint8_t key[16], char* text);
    // 0, or 22 (key unchanged) unless the first 32 characters are hexadecimal digits.
    static int hex_to_key(uint8_t key[16], const char* text);
    // The address word of attr_client_ip for a dotted text: the octets in reverse order.
    static int client_ip_word(const char* ip);

    RPC2Stream& stream() { return _rst; }
    // The packet received last; after a login, the core's access-accept.
    RPC2Packet& last_reply() { return _rst.input(); }

    // Calls. The parameters of a call travel in one packet after the core's ack, and once the
    // core has acknowledged a call it waits for them: a request is built with its puts before
    // the call, and one that a packet cannot carry is refused with EMSGSIZE (90), by the put
    // whose item no packet holds or by the call, before anything is sent. A refused put or a
    // failed call drops the request. Puts after the call are sent as they are.
    int try_call(int function_id);
    void call(int function_id);
    void begin_params() { _rst.begin_output(); }
    void end_params() { _rst.flush(); }
    void send() { _rst.flush(); }
    void put_int(const int& value);
    void put_time(const time_t& value);
    void put_string(const std::string& value);
    int get_int() { return _rst.get_int(); }
    int get_int(int& value) { return _rst.get_int(value); }
    time_t get_time() { return _rst.get_time(); }
    double get_double() { return _rst.get_double(); }
    long long get_int64();
    std::string get_string() { return _rst.get_string(); }
    std::vector<char> get_bytes();
    // The next item as an IPv4 address sent as an int with the first octet lowest.
    in_addr get_ip();
    // Reads to the end of the answer and clears both packets: 0 once a received rc_data packet
    // carries attr_end; 74 when the answer ended with any other packet (code 0 included), the
    // stream failed or no call was sent; 110 when the wait ran out.
    int end_call();

  private:
    // Sends the close of that kind and closes the socket: 22 when not connected; else, when
    // checked, EPIPE unless the close was written in full before the core had closed the link,
    // and 0 otherwise.
    int close_with(int kind, bool checked);
    // try_call's steps; a failure leaves the request to the caller to drop.
    int send_call(int function_id);
    // The end of a put: a refused item drops the request and is thrown.
    void put_item(int rc);
    // Sends an access request and reads the answer: 0 on an accept (left in the stream's
    // input), else the socket is closed, the failure's line written and 22, 13 or 74 returned.
    // A new session and a restore word the line for an unexpected answer differently.
    int exchange_access(RPC2Packet& req, bool restoring);
    // Puts the login into an access request; else closes the socket, writes the failure's line
    // and returns false.
    bool put_login(RPC2Packet& req);
    // Connects for a session open or restore; else writes the failure's line and returns false.
    bool connect_for_session();
    // Receives the session init; when the wait runs out, closes the socket, writes the failure's
    // line and returns false.
    bool receive_init();
    // Starts SSL of the type the accept names (none when it names none or 0).
    int start_accepted_ssl(bool restoring);
    // Connects fd to the core within the stream's bound for a wait; false on failure.
    bool connect_within_bound(int fd);
    // MD5 of the challenge followed by the password.
    void digest(const uint8_t challenge[16], uint8_t out[16]) const;
    bool answer_timed_out();

    uint8_t session_id_[16] = {};
    RPC2Stream _rst;
    sockaddr_in address_{};
    bool address_set_ = false;
    std::string host_;
    int socket_ = 0;
    int connected_ = 0;
    std::string login_;
    std::string password_;
    int login_type_ = 0;
    int ssl_type_ = 0;
    // A call went out whose answer end_call has not read yet.
    bool in_call_ = false;
    OpenWait open_wait_ran_out_ = OpenWait::none;
    CloseFault close_fault_ = CloseFault::none;
};

}  // namespace WYN
