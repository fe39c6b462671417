// Reading and texts of IP traffic records.
#include "cgi/traffic_record.h"

#include <netdb.h>

#include <vector>

#include "cgi/text_format.h"
#include "dexo/dexo_client.h"

namespace WYN {

// Reads in the fifteen-item order; the unnamed ints after d_port and after proto are read and
// dropped so the next record starts at its own first item.
void read_traffic_record(DexoClient& client, TrafficRecord& r) {
    r.time = client.get_int();
    r.service = client.get_int();
    r.service_name = client.get_string();
    r.account = client.get_int();
    r.tclass = client.get_int();
    r.tclass_name = client.get_string();
    r.s_addr = client.get_int();
    r.d_addr = client.get_int();
    r.packets = client.get_int();
    r.bytes = client.get_int();
    r.s_port = client.get_int();
    r.d_port = client.get_int();
    client.get_int();
    r.proto = client.get_int();
    client.get_int();
}

std::string record_time_text(time_t t) {
    char buf[64];
    // The 64-byte buffer exceeds the 26 bytes ctime_r writes; a failed conversion gives empty
    // text.
    if (ctime_r(&t, buf) == nullptr) {
        return std::string();
    }
    return buf;
}

std::string record_value(const std::string& text) {
    // A 5000-byte text keeps its first 3999 bytes; shorter text returns unchanged.
    return text.size() > kRecordValueMax ? text.substr(0, kRecordValueMax) : text;
}

const std::string& ProtocolNames::name(int number) {
    auto found = names_.find(number);
    if (found != names_.end()) {
        return found->second;
    }
    // The decimal text stays as the result when the lookup fails or finds no name.
    std::string text = format_int(number);
    protoent entry{};
    protoent* result = nullptr;
    std::vector<char> buf(4096);
    if (getprotobynumber_r(number, &entry, buf.data(), buf.size(), &result) == 0 &&
        result != nullptr && result->p_name != nullptr) {
        text = result->p_name;
    }
    // The fallback is cached too, so each number is looked up once; std::map references survive
    // later inserts, so the returned reference lasts as long as this object.
    return names_.emplace(number, text).first->second;
}

}  // namespace WYN
