// The collector: reads usage lines, turns them into records and sends them, as "iptr" records
// to the billing core over Dexo or as RADIUS Accounting-Request Start/Stop pairs.  The source-line
// and time parsers are part of the class; they use nothing of it but the "UNIF" log facility.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "feedcollect/radius_socket.h"
#include "feedcollect/records.h"
#include "framework/log_facility.h"
#include "framework/wyn_config.h"

class feedcollect_dexo;

// A failed send of iptr records to the core.
class send_unifException {};

class feedcollect : public WYN::LogFacility {
  public:
    // Reads the settings and, unless data_source is "pbx", starts the core session manager and
    // gives it two seconds to log in.
    explicit feedcollect(WYN::WYNConfig* config);
    virtual ~feedcollect();
    feedcollect(const feedcollect&) = delete;
    feedcollect& operator=(const feedcollect&) = delete;

    // All records in one rpc_iptr_records call; 0, or send_unifException on any failure
    // (the core's answer included).
    virtual int send_iptr(const std::vector<IptrRecord>& records);
    // Each record as an Accounting-Request Start and Stop, each sent up to three times; with a
    // pause (microseconds) no reply is awaited.  0, or -1 when radius_dst_host is not a dotted
    // IPv4 address.  Records given up are logged at level 3 and counted.
    int send_tel(const std::vector<TelRecord>& records, unsigned pause);

    Radius::RadiusSocket& radius_socket() { return socket_; }
    const std::string& data_source() const { return data_source_; }
    const std::string& radius_dst_host() const { return radius_dst_host_; }
    const std::string& radius_secret() const { return radius_secret_; }
    // Seconds of each wait for the core's answer.
    int answer_timeout() const { return answer_timeout_; }
    // Records that were not delivered: given up after three attempts, or refused.
    int given_up() const { return given_up_; }
    void count_given_up() { ++given_up_; }

    // Source-line parsing.  Each appends at most one record and returns 0; a line that the field
    // splitter rejects (a bad backslash escape) raises boost::escaped_list_error.  Both return
    // 1, appending nothing, for a line whose number (value_a, value_b, a duration read as plain
    // seconds) does not fit an int, and parse_pbx also for a line without its session-id or
    // date column (logged at level 3).
    static int parse_iptr(const std::string& line, std::vector<IptrRecord>& records);
    static int parse_pbx(const std::string& line, std::vector<TelRecord>& records, pbx_pos& pos,
                         const std::string& date_format, const std::string& time_format,
                         const std::string& duration_format);

    // Removes blanks and tabs at both ends in place, unless the field is made of nothing else;
    // returns the result.
    static std::string trim(std::string& field);
    // "9:5:3.000 UTC Mon Jan 5 2009": local time without leading zeros.
    static std::string format_setup_time(time_t when);
    // Cuts a format or a value into digit runs, "%x%y" directive runs and other runs.
    static void split_format(const std::string& text, std::vector<std::string>& tokens);
    // Fills the places that the format tokens name from the value tokens (same count); 0.
    static int apply_format(const std::vector<std::string>& format,
                            const std::vector<std::string>& value, int& year, int& month, int& day,
                            int& hour, int& minute, int& second, std::string& zone);
    // 1 when date and time parse with hour and minute given, else 0; result is set either way.
    static int parse_date_time(const std::string& date_format, const std::string& date_text,
                               const std::string& time_format, const std::string& time_text,
                               time_t& result);
    // 1 and the seconds on success; 0 with seconds unchanged on failure.
    static int parse_duration(const std::string& format, const std::string& text, int& seconds);

  private:
    static WYN::LogFacility& parser_facility();

    // One packet, up to three attempts; true once sent (with a pause) or answered.
    bool send_packet(Radius::RadiusPacket& packet, const sockaddr_in& server, unsigned pause,
                     const char* kind);
    // Waits up to 5000 ms in all for the reply to the packet just sent.
    bool wait_for_reply(const Radius::RadiusPacket& request, const sockaddr_in& server);

    uint32_t identifier_ = 1;
    Radius::RadiusSocket socket_;
    WYN::WYNConfig* config_;
    int core_port_ = 11758;
    std::string core_port_text_;
    std::string core_login_;
    int answer_timeout_ = 30;  // seconds of each wait for the core
    std::string core_password_;
    std::string core_host_;
    std::string data_source_;
    std::string radius_dst_host_;
    std::string radius_secret_;
    std::string radius_nas_name_;
    std::string radius_port_text_;
    int radius_port_ = 1813;
    std::unique_ptr<feedcollect_dexo> dexo_;
    int given_up_ = 0;
};
