// Feeds arbitrary bytes to the Dexo packet parser, then reads back whatever it accepted.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dexo/rpc2_packet.h"

// Only packets the parser accepts go further. Serialising must succeed into 65535 bytes, produce
// no more than length() bytes, and parse again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WYN::RPC2Packet p;
    if (p.parse(data, size) != 0) {
        return 0;
    }
    std::vector<uint8_t> out(65535);
    size_t n = 0;
    if (p.serialize(out.data(), out.size(), n) != 0 || n > p.length()) {
        __builtin_trap();
    }
    WYN::RPC2Packet q;
    if (q.parse(out.data(), n) != 0) {
        __builtin_trap();
    }
    while (q.has_attr(WYN::attr_data)) {
        size_t sz = 0;
        q.get(WYN::attr_data, nullptr, sz);
        // The size from the nullptr call sizes a buffer one byte larger, and sz is set to that
        // buffer's size before the real get.
        std::vector<uint8_t> buf(sz + 1);
        sz = buf.size();
        if (q.get(WYN::attr_data, buf.data(), sz) != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
