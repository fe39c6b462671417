// The Dexo packet stream: one TCP connection to the core, in the clear or through SSL, with the
// packet received last (input), the request being built (output) and the typed data items of
// the protocol. Failures of the socket and of parsing set error flags that are never cleared:
// a stream that went bad stays bad, reads nothing more, and its connection is replaced.
// Raw operations return an errno-like code; the checked ones throw that code as an int.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dexo/condition.h"
#include "dexo/interfaces.h"
#include "dexo/rpc2_packet.h"
#include "dexo/wait_bound.h"
#include "framework/lock.h"

namespace WYN {

// Error flags; each name is also the text that dump_flags writes.
enum : int {
    ef_socket = 0x8000,
    ef_proto = 0x0800,
    ef_session = 0x0400,
    ef_sdata = 0x0080,
    ef_inteof = 0x0040,
    ef_eof = 0x0020,
    ef_access = 0x0010,
    ef_timedout = 0x0008,
    ef_pack = 0x0004,
    ef_recv = 0x0002,
};

// SSL types, the values of attr_ssl_type.
enum : int { ssl_none = 0, ssl_tlsv1_adh = 1, ssl_sslv3_adh = 2, ssl_sslv3_rc4 = 3 };

class RPC2Stream : public VYK::interfaces::SocketConnection {
  public:
    static constexpr size_t buffer_size = 65535;

    RPC2Stream(int a, int b);
    RPC2Stream(int socket, int a, int b);
    ~RPC2Stream() override;
    RPC2Stream(const RPC2Stream&) = delete;
    RPC2Stream& operator=(const RPC2Stream&) = delete;

    // Plumbing.
    void set_fd(int socket) { socket_ = socket; }
    RPC2Packet& input() { return input_; }
    RPC2Packet& output() { return output_; }
    int bad() const { return flags_ & 0xFF00; }
    int flags() const { return flags_; }
    std::string dump_flags() const { return dump_flags(flags_); }
    static std::string dump_flags(int flags);
    // The ends of a wait. Each is in seconds, and 0 (or less) is no end of that kind.
    // Each wait of this stream ends that many seconds after it starts; 0: no end of its own.
    void set_timeout(int seconds) { timeout_ = seconds; }
    int timeout() const { return timeout_; }
    // The process deadline: every wait of every stream ends, as timed out, that many seconds
    // from now, to the millisecond; 0 lifts it.
    static void set_deadline_after(int seconds);
    // An end for the waits of this stream alone, seconds from now; 0 lifts it. It bounds several
    // waits in a row, such as one call with its whole answer, where the process deadline would
    // bound every other stream too.
    void set_end_after(int seconds);
    // The bound of a wait that starts now: the timeout, or the deadline or the stream's own
    // end when one comes first. Every read, write, connect and SSL handshake waits with one.
    WaitBound start_wait() const;
    // The core's host name, checked against its certificate by SSL type 3.
    void set_peer_host(const std::string& host) { peer_host_ = host; }

    // Sending. A packet that cannot be serialised is not sent and marks the stream bad
    // (ef_proto), so that nobody waits for the answer to it.
    void begin_output();
    void flush();
    void send() { flush(); }
    // 0 when the whole packet was written; EMSGSIZE when it cannot be serialised, EPIPE when
    // the write failed, ETIMEDOUT when its wait ran out (ef_timedout, as for a read). Only the
    // terminate of a card login looks: for every other packet a failed write shows as a
    // failure of the next receive.
    int send_packet(const RPC2Packet& packet);
    // Whether the request being built (none, or the puts since it began) fits one packet.
    bool output_fits() const;
    // Forgets the request being built: the next put begins a new one.
    void drop_output();

    // Receiving. receive waits for the core (up to the timeout or the deadline when one is set)
    // and reads one packet into input; failures set flags. The wait for the rest of a packet
    // that has begun counts against the same bound, which every pass of the read checks, so
    // bytes that keep coming slowly run out as silence does. A wait that runs out sets
    // ef_timedout: the core's late answer would be taken for the next one, so every later wait
    // of this stream ends at once as timed out.
    void receive();
    // The last receive ran out of time without a whole packet (input is then empty).
    bool timed_out() const { return timed_out_; }
    // A write ran out of time before all of it went out (the core did not read); the stream
    // then writes nothing more.
    bool write_timed_out() const { return write_timed_out_; }
    // Marks the stream out of step after a wait of its link that ran out outside it (the
    // connect): as after a read that ran out, its later waits end at once.
    void set_timed_out() { flags_ |= ef_timedout; }
    // One step of at most 50 ms for a packet to begin: 0 packet read, 110 nothing arrived or
    // the packet stalled until the timeout or the deadline, 22 failure.
    int try_receive();
    void reset_input() { input_.clear(); }
    void reset();
    // Clears input and reads the next packet, which must be rc_data: 0, 74, 22, or 110 after
    // the timeout or the deadline.
    int next_data();

    // Byte level. wait_readable takes one step of at most 50 ms: 0 readable, 110 not yet, below
    // 0 failed. write_bytes writes all n bytes within the bound of a wait that starts now: n,
    // -ETIMEDOUT when it ran out (ef_timedout; nothing more is written then), or below 0 when
    // the write failed.
    int wait_readable();
    long write_bytes(const void* bytes, size_t n);
    long read_bytes(void* buffer, size_t n);
    // Whether a terminate written now could be read by the core in step, as far as the link
    // already shows; it waits for nothing. hung_up: the core's hang-up has reached the socket
    // (an end of file or an error; over SSL also the core's close_notify, a broken record or an
    // alert that ends the session), whatever data waits before it. bytes_left: a byte is left
    // unread after the answer: over SSL data, part of a record, or part of a handshake message
    // whose 4-byte header has come whole (mid_handshake: the library would read its rest before
    // it writes again). Over SSL the check takes apart the records that wait, one by one, up to
    // eight without data (a key update, a ticket, a HelloRequest, which the client refuses); a
    // close_notify among them is taken too, so its verdict holds once: call it once, right
    // before the terminate. The client's library may write during it (its refusal of a
    // renegotiation, the key update a core asked for, a fatal alert on a broken record); those
    // bytes are its own, not the core's. The peek that writes a key update the core asked for
    // holds back the message of the record it read for the next peek, so only a peek after
    // which nothing is held counts against the eight: a core in step that leaves eight records
    // without data behind its last answer passes, and one that leaves nine or more fails (the
    // bound keeps a flood from holding the check), whatever the client wrote. Not seen: a
    // handshake message cut inside its header, whose first bytes OpenSSL 3.0 keeps where no
    // call shows them.
    enum class LinkCheck { in_step, hung_up, bytes_left, mid_handshake };
    LinkCheck check_link();
    // The client refused a renegotiation that the core asked for on this link (TLS 1.2). An
    // OpenSSL core takes the refusal as fatal and drops the link, so what follows it, such as
    // the terminate, may be read by nobody.
    bool renegotiation_refused() const { return renegotiation_refused_; }

    // Typed data items: raw forms.
    int try_put_int(const int& value);
    int try_put_time(const time_t& value);
    int try_put_string(const std::string& value);
    int put_bytes(const void* bytes, size_t n);
    int try_get_int(int& value);
    int try_get_time(time_t& value);
    int try_get_double(double& value);
    int try_get_int64(long long& value);
    int try_get_string(std::string& value);
    int try_get_bytes(std::vector<char>& value);
    // The data size of the next item, which stays to be read: 0, or the code a get would fail
    // with (2 after the end of the answer). Tells apart answers whose layouts differ by type.
    int try_peek_size(size_t& size);

    // Typed data items: checked forms, throwing the code as an int.
    void put_int(const int& value);
    void put_time(const time_t& value);
    void put_string(const std::string& value);
    int get_int(int& value);
    int get_int();
    int get_time(time_t& value);
    time_t get_time();
    int get_double(double& value);
    double get_double();
    int get_int64(long long& value);
    int get_string(std::string& value);
    std::string get_string();
    int get_bytes(std::vector<char>& value);

    // SSL of the link: new_ssl makes the session object (0 or 22), ssl_connect starts it
    // (0, 22 or 13), ssl_shutdown ends it (-1 without SSL).
    int new_ssl(int type);
    int ssl_connect(int type);
    int ssl_shutdown();
    int ssl_type() const { return ssl_type_; }
    SSL* ssl() const { return ssl_; }
    // Whether the last ssl_connect sent anything to the core: false when its wait had already
    // run out before the handshake's first step (the bound used up by the set-up before it or
    // by the waits before that), so that the core got no hello and cannot have been silent.
    bool handshake_began() const { return handshake_began_; }

    // The connection interface. destroy, clone and connect throw DBAStringError.
    void destroy() override;
    int connect() override;
    void shutdown() override {}
    void deliver(void* message) override;
    int get_type() override { return 3; }
    int get_fd() override { return socket_; }
    int64_t get_id() override { return id_; }
    int get_state() override { return 0; }
    RPC2Stream* clone() override;

    // In-process mode: messages handed in by deliver, and bytes through two queues. Only the
    // thread that uses the stream fills its byte queues, so a wait for input on an empty queue
    // runs out at once, as one that ran out of time (ef_timedout; try_receive's one step just
    // finds nothing); take_message waits for a message that another thread delivers.
    void* take_message();
    void clear_messages();
    RPC2Stream* make_peer();
    bool in_process() const { return queue_mode_; }
    int param_a() const { return param_a_; }
    int param_b() const { return param_b_; }
    // The other end of the byte queues: bytes for this stream to read, bytes it wrote.
    void push_input(const void* bytes, size_t n);
    bool pop_output(std::string& bytes);

  private:
    // One packet into input within the wait: 0; ETIMEDOUT when the wait ran out first (input
    // cleared), or when one_step and nothing came in the first poll; EPIPE when waiting for
    // input failed (ef_socket); EIO when the packet's bytes could not be read, EPROTO when its
    // header gives a length below 4, EBADMSG when it does not parse (ef_session for these).
    int receive_packet(const WaitBound& wait, bool one_step);
    // n bytes of a packet that has begun: 0, ETIMEDOUT when the wait ran out, EIO when the
    // link failed or ended first.
    int read_exactly(uint8_t* buffer, size_t n, const WaitBound& wait);
    // One step of a wait for input: the bound first, then bytes the SSL library holds, then
    // the socket.
    WaitBound::Step step_for_input(const WaitBound& wait) const;
    // Steps of the wait on the socket until it shows the events (ready), the wait runs out
    // (ef_timedout set) or the socket fails; not blocked, only the end is asked.
    WaitBound::Step take_steps(const WaitBound& wait, short events, bool blocked);
    // The SSL handshake on a non-blocking socket, a step of the wait between its steps: true
    // once done (ef_timedout when the wait ran out).
    bool handshake(const WaitBound& wait);
    int get_data_attribute(std::vector<uint8_t>& data);
    int get_eight(uint64_t& value);
    void free_ssl();
    // The SSL library's info callback: notes the alerts the client writes.
    static void note_ssl_event(const SSL* ssl, int where, int value);

    std::deque<void*> messages_;
    Mutex queue_mutex_;
    Condition queue_condition_;
    int output_started_ = 0;
    int id_ = 0;
    int ssl_type_ = 0;
    SSL* ssl_ = nullptr;
    int socket_ = 0;
    bool queue_mode_ = false;
    std::deque<std::string> input_bytes_;
    std::deque<std::string> output_bytes_;
    std::unique_ptr<uint8_t[]> buffer_;
    RPC2Packet input_;
    RPC2Packet output_;
    int param_a_ = 0;
    int param_b_ = 0;
    int flags_ = 0;
    int timeout_ = 0;
    long end_ms_ = 0;  // the stream's own end on the monotonic clock; 0: none
    bool timed_out_ = false;
    bool write_timed_out_ = false;
    bool renegotiation_refused_ = false;
    bool handshake_began_ = false;
    std::string peer_host_;
};

}  // namespace WYN
