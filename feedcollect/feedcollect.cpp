// The collector: settings, the iptr call to the core and the RADIUS Start/Stop pairs.
#include "feedcollect/feedcollect.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "feedcollect/feedcollect_dexo.h"
#include "framework/logger.h"

namespace {

constexpr int kIptrRecordsFunction = 0x5511;
constexpr int kAnswerTimeout = 30;  // seconds of each wait for the core
constexpr int kReplyWaitMs = 5000;
constexpr int kAttempts = 3;

// Attribute numbers of RFC 2865/2866; vendor 9 is Cisco.
constexpr uint32_t kUserName = 1, kNasPort = 5, kCalledStationId = 30, kCallingStationId = 31,
                   kNasIdentifier = 32, kAcctStatusType = 40, kAcctSessionId = 44,
                   kAcctSessionTime = 46;
constexpr uint32_t kCisco = 9, kH323ConfId = 24, kH323SetupTime = 25;
constexpr uint8_t kAccountingRequest = 4, kAccountingResponse = 5;

std::string value_or(WYN::WYNConfig* config, const char* key, const char* fallback) {
    std::string value;
    if (config != nullptr)
        config->get_value(key, value);
    return value.empty() ? std::string(fallback) : value;
}

// The address word of the iptr call: the octets of the dotted address with the first one in the
// least significant byte, whatever the host's byte order.
int address_word(uint32_t inet_addr_value) {
    uint8_t octets[4];
    std::memcpy(octets, &inet_addr_value, 4);
    return static_cast<int>(
        static_cast<uint32_t>(octets[0]) | (static_cast<uint32_t>(octets[1]) << 8) |
        (static_cast<uint32_t>(octets[2]) << 16) | (static_cast<uint32_t>(octets[3]) << 24));
}

// One record's call, from the call to the end of its answer, ends after the answer wait, also
// when no single wait runs out (a core that sends data packets without an end). The end is the
// stream's own: the process deadline would bound the worker's logins as well.
class CallBound {
  public:
    CallBound(WYN::RPC2Stream& stream, int seconds) : stream_(stream) {
        stream_.set_end_after(seconds);
    }
    ~CallBound() { stream_.set_end_after(0); }
    CallBound(const CallBound&) = delete;
    CallBound& operator=(const CallBound&) = delete;

  private:
    WYN::RPC2Stream& stream_;
};

class RandomSource {
  public:
    RandomSource() : file_(std::fopen("/dev/urandom", "rb")) {}
    ~RandomSource() {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    RandomSource(const RandomSource&) = delete;
    RandomSource& operator=(const RandomSource&) = delete;
    // 16 bytes, or left as they are when the source cannot be read.
    void fill(uint8_t* out16) {
        if (file_ != nullptr && std::fread(out16, 1, 16, file_) != 16)
            std::memset(out16, 0, 16);
    }

  private:
    FILE* file_;
};

}  // namespace

feedcollect::feedcollect(WYN::WYNConfig* config) : WYN::LogFacility("UNIF"), config_(config) {
    core_host_ = value_or(config, "core_host", "127.0.0.1");
    core_port_text_ = value_or(config, "core_port", "11758");
    core_port_ = std::atoi(core_port_text_.c_str());
    core_login_ = value_or(config, "core_login", "");
    answer_timeout_ = WYN::DexoClient::answer_timeout(kAnswerTimeout);
    core_password_ = value_or(config, "core_password", "");
    data_source_ = value_or(config, "data_source", "");
    radius_dst_host_ = value_or(config, "radius_dst_host", "127.0.0.1");
    radius_secret_ = value_or(config, "radius_secret", "");
    radius_nas_name_ = value_or(config, "radius_nas_name", "feedcollect");
    radius_port_text_ = value_or(config, "radius_port", "1813");
    radius_port_ = std::atoi(radius_port_text_.c_str());

    dexo_.reset(new feedcollect_dexo(this));
    if (data_source_ != "pbx") {
        WYN::log_facility(this, 6, "Connecting to wyn5_core ...");
        dexo_->set_login(core_login_, core_password_);
        dexo_->set_server(core_host_, core_port_);
        dexo_->connection()->set_ssl_type(0);
        // A core that accepts and never answers must not hold up the run (a cron run would
        // pile up behind it); the worker's later clients are copies and keep the bound.
        dexo_->connection()->stream().set_timeout(answer_timeout_);
        dexo_->start();
        sleep(2);  // the worker logs in before the first record is sent
    }
}

feedcollect::~feedcollect() = default;

int feedcollect::send_iptr(const std::vector<IptrRecord>& records) {
    WYN::log_facility(this, 7, "%d elements ready to send unif iptr data",
                      static_cast<int>(records.size()));
    const char* waiting = "the acknowledgment of rpc_iptr_records";
    const char* sending = "the call of rpc_iptr_records";
    // A core that reads nothing ends a write as a silent one ends a read: the line names which.
    bool write_ran_out = false;
    try {
        feedcollect_dexo::Lease client = dexo_->connection();
        CallBound bound(client->stream(), answer_timeout_);
        try {
            client->call(kIptrRecordsFunction);
            waiting = "the answer to rpc_iptr_records";
            sending = "the records of rpc_iptr_records";
            client->put_int(static_cast<int>(records.size()));
            client->send();
            for (const IptrRecord& r : records) {
                client->put_string(r.name);
                client->put_int(address_word(r.address));
                client->put_int(r.value_b);
                client->put_int(r.value_a);
                client->send();
            }
            // Without the core's whole answer the records may not have arrived.
            const int rc = client->end_call();
            if (rc != 0)
                throw rc;
        } catch (int) {
            write_ran_out = client->stream().write_timed_out();
            throw;
        }
        return 0;
    } catch (int rc) {
        if (write_ran_out) {
            WYN::log_facility(this, 3, "Nothing taken by wyn5_core within %d s: sending %s",
                              answer_timeout_, sending);
        } else if (rc == ETIMEDOUT) {
            WYN::log_facility(this, 3, "No answer from wyn5_core within %d s: waiting for %s",
                              answer_timeout_, waiting);
        }
        WYN::log_facility(this, 3, "Exception while send data to wyn5_core");
        throw send_unifException();
    }
}

int feedcollect::send_tel(const std::vector<TelRecord>& records, unsigned pause) {
    WYN::log_facility(this, 7, "%d elements to send unif tel data",
                      static_cast<int>(records.size()));
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(radius_port_));
    if (inet_aton(radius_dst_host_.c_str(), &server.sin_addr) == 0)
        return -1;

    RandomSource random;
    int position = 1;
    for (const TelRecord& record : records) {
        if (record.duration < 0) {
            // As an unsigned Acct-Session-Time it would bill a call of 136 years.
            WYN::log_facility(this, 3,
                              "Record %d refused: negative duration <%d> (session <%.64s>)",
                              position, record.duration, record.session_id.c_str());
            ++given_up_;
            ++position;
            continue;
        }
        Radius::RadiusPacket start;
        Radius::RadiusPacket stop;
        random.fill(start.authenticator());
        random.fill(stop.authenticator());
        start.header().identifier = static_cast<uint8_t>(identifier_++);
        stop.header().identifier = static_cast<uint8_t>(identifier_++);

        const std::string session =
            record.session_id.empty() ? std::to_string(position) : record.session_id;
        const std::string setup_time = "h323-setup-time=*" + record.setup_time;
        int rc = 0;
        for (Radius::RadiusPacket* p : {&start, &stop}) {
            p->set_code(kAccountingRequest);
            rc |= p->add_string(0, kNasIdentifier, radius_nas_name_);
            if (!record.account_code.empty())
                rc |= p->add_string(0, kUserName, record.account_code);
            rc |= p->add_int(0, kNasPort, static_cast<uint32_t>(record.nas_port));
            rc |= p->add_string(0, kCalledStationId, record.called);
            rc |= p->add_string(0, kCallingStationId, record.calling);
            rc |= p->add_string(0, kAcctSessionId, session);
            rc |= p->add_string(kCisco, kH323ConfId, session);
            rc |= p->add_string(kCisco, kH323SetupTime, setup_time);
        }
        rc |= stop.add_int(0, kAcctSessionTime, static_cast<uint32_t>(record.duration));
        rc |= start.add_int(0, kAcctStatusType, 1);
        if (rc != 0) {
            // A value longer than an attribute can carry: the record cannot be sent as it is.
            WYN::log_facility(this, 3,
                              "Record %d refused: a value does not fit a RADIUS attribute "
                              "(session <%.64s>)",
                              position, session.c_str());
            ++given_up_;
            ++position;
            continue;
        }

        if (!send_packet(start, server, pause, "Start")) {
            WYN::log_facility(this, 3, "Unable to process Accounting-Start packet");
            ++given_up_;
            ++position;
            continue;
        }
        stop.add_int(0, kAcctStatusType, 2);
        if (!send_packet(stop, server, pause, "Stop")) {
            WYN::log_facility(this, 3, "Unable to process Accounting-Stop packet");
            ++given_up_;
        }
        ++position;
    }
    return 0;
}

bool feedcollect::send_packet(Radius::RadiusPacket& packet, const sockaddr_in& server,
                              unsigned pause, const char* kind) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        try {
            socket_.send(packet, server, radius_secret_);
            if (pause != 0) {
                usleep(pause);
                return true;
            }
            if (wait_for_reply(packet, server))
                return true;
        } catch (int) {
        }
        WYN::log_facility(this, 7, "Unable to receive Accounting-%s response, resending packet",
                          kind);
    }
    return false;
}

bool feedcollect::wait_for_reply(const Radius::RadiusPacket& request, const sockaddr_in& server) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        Radius::RadiusPacket reply;
        sockaddr_in from = {};
        try {
            socket_.receive(reply, from, static_cast<int>(left));
        } catch (int code) {
            if (code == 110)
                return false;
            continue;  // a datagram that does not unpack is dropped; the wait goes on
        }
        // Only the server's answer to this request counts; anything else is dropped.
        if (from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) {
            continue;
        }
        if (reply.header().code != kAccountingResponse ||
            reply.header().identifier != request.header().identifier) {
            continue;
        }
        if (!radius_secret_.empty() &&
            reply.verify_response_authenticator(socket_.last_request_authenticator(),
                                                radius_secret_.c_str()) != 0) {
            continue;
        }
        return true;
    }
}
