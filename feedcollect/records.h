// The records that one source line of the collector yields, and the column mapping of the
// "pbx" call-record format.  A line gives at most one record; the parsers append it to a vector.
#pragma once

#include <cstdint>
#include <string>

// One "iptr" line: a name, two integers and an IPv4 address.
struct IptrRecord {
    std::string name;
    uint32_t address = 0;  // inet_addr form: network byte order in memory, all ones when invalid
    int value_a = 0;
    int value_b = 0;
};

// One "pbx" call line, as it travels on to RADIUS accounting.
struct TelRecord {
    std::string called;
    std::string calling;
    std::string account_code;
    int nas_port = 0;
    std::string setup_time;
    int duration = 0;
    std::string session_id;
};

// Column mapping of the pbx format; columns count from 0 in the order of the split fields.
// The parser may move pbx_date_time and pbx_time for the rest of a run (see parse_pbx).
struct pbx_pos {
    int pbx_called_sid = 1;
    int pbx_calling_sid = 0;
    int pbx_duration = 2;
    int pbx_session_id = 3;
    int pbx_date_time = 4;
    int pbx_time = -1;
    int pbx_accounting_code = -1;
    std::string pbx_delimiter = " ";
    std::string pbx_quote;
};
