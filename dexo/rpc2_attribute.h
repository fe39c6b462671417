// One attribute of a Dexo packet: a code, a reserved zero byte, a 16-bit length (data size + 4,
// the attribute's size on the wire) and the data bytes. Its data holds at most 65,531 bytes so
// that the length fits 16 bits; the packet that holds an attribute owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace WYN {

struct RPC2Attribute {
    // Largest data size whose wire length still fits the 16-bit length field.
    static constexpr size_t max_data = 65531;

    uint8_t code = 0;
    uint8_t reserved = 0;
    uint16_t length = 4;
    std::vector<uint8_t> data;

    // Copies n bytes into a new attribute; null when it cannot be allocated.
    // REQUIRES: n <= max_data
    static std::unique_ptr<RPC2Attribute> make(uint8_t code, const void* bytes, size_t n);

    size_t wire_size() const { return data.size() + 4; }
};

}  // namespace WYN
