// TrafficRecord: one IP traffic record as the core's rpc_traffic_detail answers it (fifteen
// data items), shared by the detail report page and the report download, with the texts both
// show for it. Protocol names come from the system's protocol database, looked up once per
// number and request.
#pragma once

#include <ctime>
#include <map>
#include <string>

namespace WYN {

class DexoClient;

struct TrafficRecord {
    int time = 0;
    int service = 0;
    std::string service_name;
    int account = 0;
    int tclass = 0;
    std::string tclass_name;
    int s_addr = 0;  // most significant byte first in the dotted form
    int d_addr = 0;
    int packets = 0;
    int bytes = 0;
    int s_port = 0;
    int d_port = 0;
    int proto = 0;
};

// Reads the fifteen items of the next record (two of them discarded); throws the client's int.
void read_traffic_record(DexoClient& client, TrafficRecord& record);

// The ctime text of a record time in local time, with its trailing line feed.
std::string record_time_text(time_t t);

// The longest text a formatted record value keeps: what a buffer of 4,000 bytes holds.
constexpr size_t kRecordValueMax = 3999;
// text cut to kRecordValueMax bytes.
std::string record_value(const std::string& text);

// Protocol names by number for one request.
class ProtocolNames {
  public:
    // The official name of the protocol database, or the number in decimal when it has none.
    const std::string& name(int number);

  private:
    std::map<int, std::string> names_;
};

}  // namespace WYN
