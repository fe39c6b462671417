// Fuzzes RADIUS unpacking: arbitrary bytes must be refused or unpacked without reading outside
// them, and what unpacks must pack and unpack again to the same attributes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "feedcollect/radius_packet.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    WYN::Logger::instance()->set_stream(7, "/dev/null", 1);
    return 0;
}

namespace {

// Message-Authenticators are packed as zeros, so they are left out of the comparison.
std::vector<Radius::RadiusAttributeEntry> comparable(const Radius::RadiusPacket& packet) {
    std::vector<Radius::RadiusAttributeEntry> all, out;
    packet.list_attributes(all);
    for (auto& e : all) {
        if (e.vendor == 0 && e.type == 80)
            continue;
        out.push_back(e);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Radius::RadiusPacket packet;
    if (packet.unpack(data, size) != 0)
        return 0;
    packet.set_raw(data, size);
    static const uint8_t request_authenticator[16] = {};
    packet.verify_response_authenticator(request_authenticator, "secret");
    packet.verify_message_authenticator("secret");
    packet.get_value_text(9, 25);

    // A vendor-specific attribute with vendor id 0 comes back as a standard attribute of its
    // inner type, which for 26 is not a faithful round trip; the rest must be.
    std::vector<Radius::RadiusAttributeEntry> all;
    packet.list_attributes(all);
    for (const auto& e : all) {
        if (e.vendor == 0 && e.type == 26)
            return 0;
    }

    std::vector<uint8_t> again;
    const int rc = packet.pack_to("secret", again);
    if (rc != 0)
        abort();  // a received User-Password counts as hidden, so it packs too
    if (again.size() > 4096 || again.size() < 20)
        abort();
    Radius::RadiusPacket back;
    if (back.unpack(again.data(), again.size()) != 0)
        abort();
    const auto a = comparable(packet);
    const auto b = comparable(back);
    if (a.size() != b.size())
        abort();
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].vendor != b[i].vendor || a[i].type != b[i].type || a[i].value != b[i].value) {
            abort();
        }
    }
    return 0;
}
