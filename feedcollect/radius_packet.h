// One RADIUS packet: header, attributes keyed by (vendor, type) in ascending key order, and the
// raw bytes as last packed or received.  Packs Accounting-Requests with their Request
// Authenticator and Message-Authenticator, unpacks received bytes with every length checked, and
// hides or salt-encrypts attribute values with the shared secret.  Results are errno-like ints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "framework/log_facility.h"

namespace Radius {

constexpr size_t kHeaderSize = 20;
constexpr size_t kMaxPacketSize = 4096;
constexpr size_t kMaxValueSize = 253;        // standard attribute: 255 minus type and length
constexpr size_t kMaxVendorValueSize = 247;  // vendor-specific: also vendor id, type, length

// The header fields, in wire order.  Encoded and decoded field by field, never cast.
struct RadiusHeader {
    uint8_t code = 0;
    uint8_t identifier = 0;
    uint16_t length = 0;
    uint8_t authenticator[16] = {};
};

// One value as list_attributes reports it.
struct RadiusAttributeEntry {
    uint32_t vendor = 0;
    uint32_t type = 0;
    std::vector<uint8_t> value;
    std::string text;
    int number = -1;
};

class RadiusPacket : public WYN::LogFacility {
  public:
    RadiusPacket();
    // Code, identifier and authenticator from a 20-byte wire header; length 0.
    explicit RadiusPacket(const uint8_t* header_bytes);
    ~RadiusPacket() override;
    RadiusPacket(const RadiusPacket&) = delete;
    RadiusPacket& operator=(const RadiusPacket&) = delete;

    // Header.
    RadiusHeader& header() { return header_; }
    const RadiusHeader& header() const { return header_; }
    uint8_t* authenticator() { return header_.authenticator; }
    const uint8_t* authenticator() const { return header_.authenticator; }
    int set_code(uint8_t code);
    void reset();
    void clear_attributes();
    void free_raw();

    // Attributes: 0, 2 (key or value missing), 12 (memory) or 22 (a value or type that does not
    // fit the wire: more than 253 bytes, 247 in a vendor-specific attribute, or a type above 255).
    int add_attribute(uint32_t vendor, uint32_t type, const uint8_t* bytes, size_t length);
    int add_attribute(uint32_t type, const uint8_t* bytes, size_t length);
    int add_string(uint32_t vendor, uint32_t type, const char* text);
    int add_string(uint32_t vendor, uint32_t type, const std::string& text);
    int add_int(uint32_t vendor, uint32_t type, uint32_t value);
    int add_message_authenticator();
    // The value at the key's read position.
    int get_bytes(uint32_t vendor, uint32_t type, std::vector<uint8_t>& out) const;
    int get_bytes(uint32_t type, std::vector<uint8_t>& out) const;
    int get_int(uint32_t vendor, uint32_t type, uint32_t& value) const;
    // The first value; only what follows its first "=" when it holds one.  Empty when missing.
    std::string get_value_text(uint32_t vendor, uint32_t type) const;
    bool has_attribute(uint32_t vendor, uint32_t type) const;
    void next_value(uint32_t vendor, uint32_t type);
    void list_attributes(std::vector<RadiusAttributeEntry>& entries) const;

    // Packing: 0, 74 (a plain-text User-Password, or more than 4096 bytes) or 12.
    // pack keeps the bytes as the raw form; pack_to builds them into out and, with a secret,
    // fills a Message-Authenticator with the HMAC-MD5 of the bytes built.
    int pack();
    int pack_to(const char* secret, std::vector<uint8_t>& out);
    // An Accounting-Request: the Message-Authenticator (if any) over the bytes with a zero
    // authenticator, then the Request Authenticator MD5(bytes with zero authenticator, secret).
    // The packet keeps its own authenticator.  22 without a secret.
    int pack_accounting(const char* secret, std::vector<uint8_t>& out);
    // Replaces header and attributes with those of bytes: 0, 22 (out of range or malformed: the
    // packet is then left without attributes) or 12.
    int unpack(const uint8_t* bytes, size_t length);

    // Raw form.
    void set_raw(const uint8_t* bytes, size_t length);
    const std::vector<uint8_t>& raw() const { return raw_; }

    // Secrets.  A null or empty secret counts as none.
    int hmac_md5(const uint8_t* key, size_t key_length, uint8_t* out16) const;
    int set_message_authenticator(const uint8_t* value16);
    int verify_message_authenticator(const char* secret);
    // The Response Authenticator of a reply (raw form) to a request that carried
    // request_authenticator: 0 when right, -1 when not or when there is no raw form.
    int verify_response_authenticator(const uint8_t* request_authenticator,
                                      const char* secret) const;
    int hide(const char* secret, uint32_t vendor, uint32_t type);
    int reveal(const char* secret, uint32_t vendor, uint32_t type);
    // length 0: up to the first NUL.
    int set_user_password(const char* secret, const char* password, size_t length);
    int get_user_password(const char* secret, std::vector<uint8_t>& out);
    int salt_encrypt(const char* secret, uint32_t vendor, uint32_t type);
    int hidden() const { return hidden_; }

    friend std::ostream& operator<<(std::ostream& out, const RadiusPacket& packet);

  private:
    using Key = std::pair<uint32_t, uint32_t>;  // (vendor, type)
    struct Values {
        std::vector<std::vector<uint8_t>> list;
        size_t position = 0;
    };

    // Steps shared by the packing forms: the attributes and the header into out.
    int build(std::vector<uint8_t>& out, size_t* authenticator_at_ma, bool* has_eap) const;
    std::vector<uint8_t>* current_value(uint32_t vendor, uint32_t type);

    std::vector<uint8_t> raw_;
    std::map<Key, Values> attributes_;
    RadiusHeader header_;
    int hidden_ = 0;
};

std::ostream& operator<<(std::ostream& out, const RadiusPacket& packet);

}  // namespace Radius
