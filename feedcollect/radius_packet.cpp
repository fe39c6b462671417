// RADIUS packet codec (wire format of RFC 2865, accounting authenticators of RFC 2866,
// Message-Authenticator of RFC 3579, attribute hiding of RFC 2865 5.2 and salt encryption of
// RFC 2548).  MD5, HMAC-MD5 and random bytes come from OpenSSL.
#include "feedcollect/radius_packet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <iomanip>
#include <new>

#include "framework/logger.h"

namespace Radius {

namespace {

// Types given special handling here; every other type is stored and packed as opaque bytes.
constexpr uint32_t kUserPassword = 2;
constexpr uint32_t kVendorSpecific = 26;
constexpr uint32_t kEapMessage = 79;
constexpr uint32_t kMessageAuthenticator = 80;

// Network byte order, as the wire format needs: put_be16(at, 300) writes 0x01 0x2c.
void put_be16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}
void put_be32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}
uint16_t get_be16(const uint8_t* at) {
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}
uint32_t get_be32(const uint8_t* at) {
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | static_cast<uint32_t>(at[3]);
}

// A null and an empty secret both count as none: pack_accounting, hide, reveal and salt_encrypt
// then return 22, while pack_to and verify_response_authenticator just leave the secret out.
bool has_secret(const char* secret) {
    return secret != nullptr && secret[0] != '\0';
}

// MD5 over several pieces.
class Md5 {
  public:
    // When the context cannot be allocated, update does nothing and final reports false with a
    // zero digest, so callers need only check final.
    Md5() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ != nullptr)
            EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
    }
    ~Md5() { EVP_MD_CTX_free(ctx_); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    Md5& update(const void* data, size_t length) {
        if (ctx_ != nullptr && length > 0)
            EVP_DigestUpdate(ctx_, data, length);
        return *this;
    }
    // false when the digest could not be computed (out is then zero).
    bool final(uint8_t* out16) {
        unsigned int length = 0;
        if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, out16, &length) != 1 || length != 16) {
            std::memset(out16, 0, 16);
            return false;
        }
        return true;
    }

  private:
    EVP_MD_CTX* ctx_;
};

// Two lowercase digits per byte: {0x0a, 0xff} gives "0aff".
std::string hex(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

// A vendor value leaves room for the 6 extra bytes of the Vendor-Specific prefix.
size_t value_limit(uint32_t vendor) {
    return vendor != 0 ? kMaxVendorValueSize : kMaxValueSize;
}

}  // namespace

RadiusPacket::RadiusPacket() : WYN::LogFacility("RADIUS Packet") {}

// Reads code, identifier and authenticator from the first 20 bytes, which the caller must supply;
// the length bytes are skipped, and header_.length keeps its default.
RadiusPacket::RadiusPacket(const uint8_t* header_bytes) : WYN::LogFacility("RADIUS Packet") {
    header_.code = header_bytes[0];
    header_.identifier = header_bytes[1];
    std::memcpy(header_.authenticator, header_bytes + 4, 16);
}

RadiusPacket::~RadiusPacket() = default;

int RadiusPacket::set_code(uint8_t code) {
    header_.code = code;
    return 0;
}

// Clears header and attributes but leaves raw_ as it is; free_raw releases it.
void RadiusPacket::reset() {
    header_ = RadiusHeader();
    clear_attributes();
}

// hidden_ goes back to 0 along with the attributes, since any User-Password it described is gone.
void RadiusPacket::clear_attributes() {
    attributes_.clear();
    hidden_ = 0;
}

void RadiusPacket::free_raw() {
    raw_.clear();
    raw_.shrink_to_fit();
}

void RadiusPacket::set_raw(const uint8_t* bytes, size_t length) {
    raw_.assign(bytes, bytes + length);
}

// ---- attributes

int RadiusPacket::add_attribute(uint32_t vendor, uint32_t type, const uint8_t* bytes,
                                size_t length) {
    // Returns 22 for a type that cannot fit the one-byte type field or a value over the limit, and
    // 2 for a null pointer with a nonzero length. A repeated key appends to its list, so values
    // under one (vendor, type) keep the order in which they were added.
    if (type > 255 || length > value_limit(vendor))
        return 22;
    if (bytes == nullptr && length > 0)
        return 2;
    try {
        Values& values = attributes_[Key(vendor, type)];
        values.list.emplace_back(bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        return 12;
    }
    return 0;
}

int RadiusPacket::add_attribute(uint32_t type, const uint8_t* bytes, size_t length) {
    return add_attribute(0, type, bytes, length);
}

int RadiusPacket::add_string(uint32_t vendor, uint32_t type, const char* text) {
    if (text == nullptr)
        return 2;
    return add_attribute(vendor, type, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

int RadiusPacket::add_string(uint32_t vendor, uint32_t type, const std::string& text) {
    return add_attribute(vendor, type, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

int RadiusPacket::add_int(uint32_t vendor, uint32_t type, uint32_t value) {
    uint8_t bytes[4];
    put_be32(bytes, value);
    return add_attribute(vendor, type, bytes, sizeof bytes);
}

// The 16 zero bytes are a placeholder: build writes zeros in their place and reports the offset,
// and pack_to fills in the HMAC.
int RadiusPacket::add_message_authenticator() {
    const uint8_t zero[16] = {};
    return add_attribute(0, kMessageAuthenticator, zero, sizeof zero);
}

// The value at the key's read position, so hide, reveal and salt_encrypt act on one occurrence;
// null once next_value has moved past the last one.
std::vector<uint8_t>* RadiusPacket::current_value(uint32_t vendor, uint32_t type) {
    auto it = attributes_.find(Key(vendor, type));
    if (it == attributes_.end() || it->second.position >= it->second.list.size())
        return nullptr;
    return &it->second.list[it->second.position];
}

int RadiusPacket::get_bytes(uint32_t vendor, uint32_t type, std::vector<uint8_t>& out) const {
    auto it = attributes_.find(Key(vendor, type));
    if (it == attributes_.end() || it->second.position >= it->second.list.size())
        return 2;
    try {
        out = it->second.list[it->second.position];
    } catch (const std::bad_alloc&) {
        return 12;
    }
    return 0;
}

int RadiusPacket::get_bytes(uint32_t type, std::vector<uint8_t>& out) const {
    return get_bytes(0, type, out);
}

int RadiusPacket::get_int(uint32_t vendor, uint32_t type, uint32_t& value) const {
    auto it = attributes_.find(Key(vendor, type));
    if (it == attributes_.end() || it->second.position >= it->second.list.size())
        return 2;
    const std::vector<uint8_t>& bytes = it->second.list[it->second.position];
    if (bytes.size() != 4)
        return 22;
    value = get_be32(bytes.data());
    return 0;
}

// Ignores the read position and always uses the first value; returns what follows its first '=',
// so "a=b=c" gives "b=c", and text without '=' is returned whole.
std::string RadiusPacket::get_value_text(uint32_t vendor, uint32_t type) const {
    auto it = attributes_.find(Key(vendor, type));
    if (it == attributes_.end() || it->second.list.empty())
        return std::string();
    const std::vector<uint8_t>& bytes = it->second.list.front();
    std::string text(bytes.begin(), bytes.end());
    const size_t equals = text.find('=');
    return equals == std::string::npos ? text : text.substr(equals + 1);
}

// A key with a single value stays present even after next_value has moved past it; with two or
// more values, only while the position is inside the list.
bool RadiusPacket::has_attribute(uint32_t vendor, uint32_t type) const {
    auto it = attributes_.find(Key(vendor, type));
    if (it == attributes_.end())
        return false;
    return it->second.list.size() <= 1 || it->second.position < it->second.list.size();
}

// The position stops at the list size, so it never runs past one beyond the last value.
void RadiusPacket::next_value(uint32_t vendor, uint32_t type) {
    auto it = attributes_.find(Key(vendor, type));
    if (it != attributes_.end() && it->second.position < it->second.list.size()) {
        ++it->second.position;
    }
}

// Appends to entries without clearing them and lists every value regardless of read position.
void RadiusPacket::list_attributes(std::vector<RadiusAttributeEntry>& entries) const {
    for (const auto& [key, values] : attributes_) {
        for (const std::vector<uint8_t>& value : values.list) {
            RadiusAttributeEntry entry;
            entry.vendor = key.first;
            entry.type = key.second;
            entry.value = value;
            entries.push_back(std::move(entry));
        }
    }
}

// ---- packing

int RadiusPacket::build(std::vector<uint8_t>& out, size_t* ma_offset, bool* has_eap) const {
    // Refuses to pack a User-Password that has not been hidden, so a plain password is never built
    // into a packet.
    if (hidden_ == 0 && attributes_.count(Key(0, kUserPassword)) != 0)
        return 74;

    // The sizes here must match the write pass below: a vendor value takes 8 extra bytes, a
    // Message-Authenticator always takes 18 whatever its stored value holds, and any other value
    // takes 2 extra; vendor 9, type 1 with 5 bytes adds 13.
    size_t length = kHeaderSize;
    for (const auto& [key, values] : attributes_) {
        for (const std::vector<uint8_t>& value : values.list) {
            if (key.first != 0) {
                length += 8 + value.size();
            } else if (key.second == kMessageAuthenticator) {
                length += 18;
            } else {
                length += 2 + value.size();
            }
        }
    }
    if (length > kMaxPacketSize)
        return 74;

    try {
        out.assign(length, 0);
    } catch (const std::bad_alloc&) {
        return 12;
    }
    if (ma_offset != nullptr)
        *ma_offset = 0;
    if (has_eap != nullptr)
        *has_eap = false;

    size_t at = kHeaderSize;
    for (const auto& [key, values] : attributes_) {
        for (const std::vector<uint8_t>& value : values.list) {
            uint8_t* p = out.data() + at;
            if (key.first != 0) {
                p[0] = kVendorSpecific;
                p[1] = static_cast<uint8_t>(value.size() + 8);
                put_be32(p + 2, key.first);
                p[6] = static_cast<uint8_t>(key.second);
                p[7] = static_cast<uint8_t>(value.size() + 2);
                if (!value.empty())
                    std::memcpy(p + 8, value.data(), value.size());
                at += 8 + value.size();
            } else if (key.second == kMessageAuthenticator) {
                p[0] = kMessageAuthenticator;
                p[1] = 18;  // the value stays 16 zero bytes until it is computed
                // Only the first Message-Authenticator's offset is reported; 0 means none, since
                // no attribute can start inside the 20-byte header.
                if (ma_offset != nullptr && *ma_offset == 0)
                    *ma_offset = at + 2;
                at += 18;
            } else {
                p[0] = static_cast<uint8_t>(key.second);
                p[1] = static_cast<uint8_t>(value.size() + 2);
                if (!value.empty())
                    std::memcpy(p + 2, value.data(), value.size());
                if (key.second == kEapMessage && has_eap != nullptr)
                    *has_eap = true;
                at += 2 + value.size();
            }
        }
    }

    out[0] = header_.code;
    out[1] = header_.identifier;
    // The length field comes from the computed size, not from header_.length.
    put_be16(out.data() + 2, static_cast<uint16_t>(length));
    std::memcpy(out.data() + 4, header_.authenticator, 16);
    return 0;
}

// Packs into raw_ without computing any authenticator or Message-Authenticator; on failure raw_
// keeps its old contents, since the swap happens only after success.
int RadiusPacket::pack() {
    std::vector<uint8_t> bytes;
    const int rc = build(bytes, nullptr, nullptr);
    if (rc != 0)
        return rc;
    raw_.swap(bytes);
    header_.length = static_cast<uint16_t>(raw_.size());
    WYN::log_facility(this, 7, "raw data constructed! size <%d>", static_cast<int>(raw_.size()));
    return 0;
}

// Leaves raw_ untouched and writes into out; the Message-Authenticator is filled only when the
// packet has one and a secret is given, otherwise its zeros are sent.
int RadiusPacket::pack_to(const char* secret, std::vector<uint8_t>& out) {
    size_t ma_offset = 0;
    bool has_eap = false;
    const int rc = build(out, &ma_offset, &has_eap);
    if (rc != 0)
        return rc;
    if (ma_offset != 0 && has_secret(secret)) {
        // RFC 3579: the HMAC-MD5 of the whole packet as sent, its Message-Authenticator zero.
        WYN::log_facility(this, 7, "Old message authenticator <%s>",
                          hex(out.data() + ma_offset, 16).c_str());
        WYN::log_facility(this, 7, "Setting HMAC MD5 for outgoing packet! size <%d>",
                          static_cast<int>(out.size()));
        unsigned int length = 0;
        // The HMAC runs over the whole packet while the field still holds zeros and is then
        // written in place over them.
        if (HMAC(EVP_md5(), secret, static_cast<int>(std::strlen(secret)), out.data(), out.size(),
                 out.data() + ma_offset, &length) == nullptr) {
            return 12;
        }
        WYN::log_facility(this, 7, "New message authenticator <%s>",
                          hex(out.data() + ma_offset, 16).c_str());
    }
    return 0;
}

int RadiusPacket::pack_accounting(const char* secret, std::vector<uint8_t>& out) {
    if (!has_secret(secret))
        return 22;
    // Both authenticators of an Accounting-Request are computed over a zero Request
    // Authenticator; the packet object keeps the one it holds.
    uint8_t kept[16];
    std::memcpy(kept, header_.authenticator, 16);
    std::memset(header_.authenticator, 0, 16);
    const int rc = pack_to(secret, out);
    std::memcpy(header_.authenticator, kept, 16);
    if (rc != 0)
        return rc;
    uint8_t digest[16];
    // The authenticator is MD5 of the packet as built, its authenticator field zero and any
    // Message-Authenticator already filled, followed by the secret; the digest goes into bytes 4
    // to 19.
    if (!Md5().update(out.data(), out.size()).update(secret, std::strlen(secret)).final(digest)) {
        return 12;
    }
    std::memcpy(out.data() + 4, digest, 16);
    return 0;
}

// Sets hidden_ so that a received User-Password counts as hidden and get_user_password reveals it.
// Bytes past the header's length are ignored, and raw_ is not filled here, so set_raw must be
// called before the verify methods.
int RadiusPacket::unpack(const uint8_t* bytes, size_t length) {
    clear_attributes();
    hidden_ = 1;
    if (bytes == nullptr || length < kHeaderSize || length > kMaxPacketSize)
        return 22;

    RadiusHeader header;
    header.code = bytes[0];
    header.identifier = bytes[1];
    header.length = get_be16(bytes + 2);
    std::memcpy(header.authenticator, bytes + 4, 16);
    WYN::log_facility(this, 7, "Size <%d>; HDR.Size <%d>", static_cast<int>(length),
                      static_cast<int>(header.length));
    if (header.length > length || header.length < kHeaderSize)
        return 22;
    // The header is kept even when an attribute below is then rejected and the attributes are
    // cleared.
    header_ = header;

    const size_t end = header.length;
    size_t at = kHeaderSize;
    while (at < end) {
        // The type and length bytes must lie inside the packet before they are read.
        if (end - at < 2) {
            clear_attributes();
            return 22;
        }
        const uint8_t type = bytes[at];
        const size_t attribute_length = bytes[at + 1];
        // A Vendor-Specific attribute needs its 8-byte prefix; its value is taken as everything
        // after that prefix.
        const size_t minimum = type == kVendorSpecific ? 8 : 2;
        if (attribute_length < minimum || attribute_length > end - at) {
            clear_attributes();
            return 22;
        }
        int rc;
        if (type == kVendorSpecific) {
            rc = add_attribute(get_be32(bytes + at + 2), bytes[at + 6], bytes + at + 8,
                               attribute_length - 8);
        } else {
            rc = add_attribute(0, type, bytes + at + 2, attribute_length - 2);
        }
        if (rc != 0) {
            clear_attributes();
            // Any other error, such as a value over value_limit, is reported as 22.
            return rc == 12 ? 12 : 22;
        }
        at += attribute_length;
    }
    hidden_ = 1;
    return 0;
}

// ---- secrets

int RadiusPacket::hmac_md5(const uint8_t* key, size_t key_length, uint8_t* out16) const {
    // Works over raw_, not over the attributes, so it is only meaningful after pack or set_raw;
    // empty key or data get a one-byte dummy pointer with length 0.
    WYN::log_facility(const_cast<RadiusPacket*>(this), 7,
                      "HMAC MD5 calculation called. Raw data length <%d>",
                      static_cast<int>(raw_.size()));
    // OpenSSL's HMAC replaces a key longer than the 64-byte block by its digest (RFC 2104).
    unsigned int length = 0;
    static const uint8_t empty = 0;
    if (HMAC(EVP_md5(), key_length > 0 ? key : &empty, static_cast<int>(key_length),
             raw_.empty() ? &empty : raw_.data(), raw_.size(), out16, &length) == nullptr) {
        std::memset(out16, 0, 16);
        return 12;
    }
    return 0;
}

// Overwrites every 18-byte Message-Authenticator in raw_, walking up to the smaller of header
// length and raw size and stopping at the first malformed attribute; returns 0 whether or not one
// was found.
int RadiusPacket::set_message_authenticator(const uint8_t* value16) {
    if (raw_.empty()) {
        WYN::log_facility(this, 3, "Can't set Message-Authenticator because raw_data is null!");
        return 2;
    }
    const size_t end =
        raw_.size() >= kHeaderSize ? std::min<size_t>(get_be16(&raw_[2]), raw_.size()) : 0;
    size_t at = kHeaderSize;
    while (at + 2 <= end) {
        const size_t length = raw_[at + 1];
        if (length < 2 || length > end - at)
            break;
        if (raw_[at] == kMessageAuthenticator && length == 18) {
            WYN::log_facility(this, 7, "Message-Authenticator found. Setting for requested value.");
            std::memcpy(&raw_[at + 2], value16, 16);
        }
        at += length;
    }
    return 0;
}

// Checks only the first Message-Authenticator: it is zeroed, the HMAC of raw_ is computed with the
// secret, and the received bytes are put back before comparing. Returns -1 when none is found,
// there is no secret, or the values differ.
int RadiusPacket::verify_message_authenticator(const char* secret) {
    WYN::log_facility(this, 7, "Message-Authenticator verification called");
    size_t found = 0;
    const size_t end =
        raw_.size() >= kHeaderSize ? std::min<size_t>(get_be16(&raw_[2]), raw_.size()) : 0;
    for (size_t at = kHeaderSize; at + 2 <= end;) {
        const size_t length = raw_[at + 1];
        if (length < 2 || length > end - at)
            break;
        if (raw_[at] == kMessageAuthenticator && length == 18) {
            found = at + 2;
            break;
        }
        at += length;
    }
    if (found == 0) {
        WYN::log_facility(this, 7, "EAP: Can't find message authenticator in request!");
        return -1;
    }
    if (!has_secret(secret)) {
        WYN::log_facility(this, 7, "EAP: packet from NAS with incorrect message authenticator!");
        return -1;
    }
    uint8_t received[16];
    uint8_t computed[16];
    std::memcpy(received, &raw_[found], 16);
    std::memset(&raw_[found], 0, 16);
    const int rc =
        hmac_md5(reinterpret_cast<const uint8_t*>(secret), std::strlen(secret), computed);
    std::memcpy(&raw_[found], received, 16);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (rc == 0 && CRYPTO_memcmp(computed, received, 16) == 0) {
        WYN::log_facility(this, 7, "EAP: packet from NAS with correct message authenticator!");
        return 0;
    }
    WYN::log_facility(this, 7, "EAP: packet from NAS with incorrect message authenticator!");
    return -1;
}

// Recomputes MD5 over code, identifier and length, the request's authenticator, the attributes and
// the secret, and compares it with bytes 4 to 19 of raw_; -1 on any mismatch or when raw_ is
// shorter than a header.
int RadiusPacket::verify_response_authenticator(const uint8_t* request_authenticator,
                                                const char* secret) const {
    if (raw_.size() < kHeaderSize || request_authenticator == nullptr)
        return -1;
    const size_t length = std::min<size_t>(get_be16(&raw_[2]), raw_.size());
    if (length < kHeaderSize)
        return -1;
    uint8_t digest[16];
    Md5 md5;
    md5.update(raw_.data(), 4).update(request_authenticator, 16);
    md5.update(raw_.data() + kHeaderSize, length - kHeaderSize);
    if (has_secret(secret))
        md5.update(secret, std::strlen(secret));
    if (!md5.final(digest))
        return -1;
    return CRYPTO_memcmp(digest, raw_.data() + 4, 16) == 0 ? 0 : -1;
}

// Hides the current value as in RFC 2865 5.2: an empty value becomes one block of 16 zero bytes,
// and 20 bytes become two blocks, or 32 bytes.
int RadiusPacket::hide(const char* secret, uint32_t vendor, uint32_t type) {
    if (!has_secret(secret))
        return 22;
    std::vector<uint8_t>* value = current_value(vendor, type);
    if (value == nullptr)
        return 2;
    const size_t blocks = value->empty() ? 1 : (value->size() + 15) / 16;
    // The hidden form must still fit one attribute (and the length byte).
    if (blocks * 16 > std::min(value_limit(vendor), kMaxVendorValueSize))
        return 22;

    std::vector<uint8_t> plain(blocks * 16, 0);
    if (!value->empty())
        std::memcpy(plain.data(), value->data(), value->size());
    const size_t tail = value->size() % 16;
    if (tail != 0) {
        // The last partial block counts up to its first NUL byte.
        const size_t start = value->size() - tail;
        const void* nul = std::memchr(plain.data() + start, 0, tail);
        if (nul != nullptr) {
            const size_t from = static_cast<const uint8_t*>(nul) - plain.data();
            std::memset(plain.data() + from, 0, plain.size() - from);
        }
    }
    const size_t secret_length = std::strlen(secret);
    // The first block is keyed by MD5 of the secret and the header's authenticator, each later one
    // by the secret and the previous hidden block, so the authenticator must be set before hiding.
    const uint8_t* previous = header_.authenticator;
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t b[16];
        if (!Md5().update(secret, secret_length).update(previous, 16).final(b))
            return 12;
        for (size_t k = 0; k < 16; ++k) plain[i * 16 + k] ^= b[k];
        previous = plain.data() + i * 16;
    }
    value->swap(plain);
    // Only a User-Password changes hidden_, which build checks before packing.
    if (vendor == 0 && type == kUserPassword)
        hidden_ = 1;
    return 0;
}

// The value must be a nonzero multiple of 16 bytes, else 2 is returned. Each block uses the
// previous hidden block from the untouched value, so the order of the loop does not matter.
int RadiusPacket::reveal(const char* secret, uint32_t vendor, uint32_t type) {
    if (!has_secret(secret))
        return 22;
    std::vector<uint8_t>* value = current_value(vendor, type);
    if (value == nullptr || value->empty() || value->size() % 16 != 0)
        return 2;
    const size_t blocks = value->size() / 16;
    const size_t secret_length = std::strlen(secret);
    std::vector<uint8_t> plain(value->size());
    for (size_t i = blocks; i-- > 0;) {
        const uint8_t* previous = i == 0 ? header_.authenticator : value->data() + (i - 1) * 16;
        uint8_t b[16];
        if (!Md5().update(secret, secret_length).update(previous, 16).final(b))
            return 12;
        for (size_t k = 0; k < 16; ++k) plain[i * 16 + k] = (*value)[i * 16 + k] ^ b[k];
    }
    // The result ends at its first NUL, so the zero padding goes, and so does anything after a NUL
    // inside the value.
    const void* nul = std::memchr(plain.data(), 0, plain.size());
    if (nul != nullptr)
        plain.resize(static_cast<const uint8_t*>(nul) - plain.data());
    value->swap(plain);
    if (vendor == 0 && type == kUserPassword)
        hidden_ = 0;
    return 0;
}

// A length of 0 means the password is read up to its NUL. If hiding fails, the plain attribute
// stays with hidden_ 0, and build then refuses the packet.
int RadiusPacket::set_user_password(const char* secret, const char* password, size_t length) {
    if (password == nullptr)
        return 2;
    if (length == 0)
        length = std::strlen(password);
    int rc = add_attribute(0, kUserPassword, reinterpret_cast<const uint8_t*>(password), length);
    if (rc != 0)
        return rc;
    rc = hide(secret, 0, kUserPassword);
    if (rc != 0)
        return rc;
    hidden_ = 1;
    return 0;
}

// Reveals in place, so the stored value is plain afterwards and build refuses the packet until it
// is hidden again.
int RadiusPacket::get_user_password(const char* secret, std::vector<uint8_t>& out) {
    if (hidden_ == 1) {
        const int rc = reveal(secret, 0, kUserPassword);
        if (rc != 0)
            return rc;
    }
    hidden_ = 0;
    return get_bytes(0, kUserPassword, out);
}

// As in RFC 2548, a length byte comes before the value and both are padded to whole blocks: 5
// bytes give (1+5+15)/16*16 = 16, and 16 bytes give 32; the 2 salt bytes come on top.
int RadiusPacket::salt_encrypt(const char* secret, uint32_t vendor, uint32_t type) {
    if (!has_secret(secret))
        return 22;
    std::vector<uint8_t>* value = current_value(vendor, type);
    if (value == nullptr)
        return 2;
    const size_t padded = (1 + value->size() + 15) / 16 * 16;
    if (2 + padded > value_limit(vendor))
        return 22;

    std::vector<uint8_t> plain(padded, 0);
    plain[0] = static_cast<uint8_t>(value->size());
    if (!value->empty())
        std::memcpy(plain.data() + 1, value->data(), value->size());

    uint8_t salt[2];
    if (RAND_bytes(salt, sizeof salt) != 1)
        return 12;
    // Sets the top bit and clears the next three, so the first salt byte is always of the form
    // 1000xxxx.
    salt[0] = static_cast<uint8_t>((salt[0] | 0x80) & 0x8f);

    const size_t secret_length = std::strlen(secret);
    for (size_t i = 0; i < padded / 16; ++i) {
        uint8_t b[16];
        Md5 md5;
        md5.update(secret, secret_length);
        // The first block is keyed by the secret, the header's authenticator and the salt, each
        // later one by the secret and the previous encrypted block.
        if (i == 0) {
            md5.update(header_.authenticator, 16).update(salt, 2);
        } else {
            md5.update(plain.data() + (i - 1) * 16, 16);
        }
        if (!md5.final(b))
            return 12;
        for (size_t k = 0; k < 16; ++k) plain[i * 16 + k] ^= b[k];
    }
    std::vector<uint8_t> result;
    result.reserve(2 + padded);
    result.push_back(salt[0]);
    result.push_back(salt[1]);
    result.insert(result.end(), plain.begin(), plain.end());
    value->swap(result);
    return 0;
}

// ---- text dump

std::ostream& operator<<(std::ostream& out, const RadiusPacket& packet) {
    out << "RPacket:" << std::endl;
    out << "Code: " << static_cast<int>(packet.header_.code)
        << "; ID: " << static_cast<int>(packet.header_.identifier) << std::endl;
    for (const auto& [key, values] : packet.attributes_) {
        for (size_t i = 0; i < values.list.size(); ++i) {
            const std::vector<uint8_t>& value = values.list[i];
            out << "<Vendor: " << key.first;
            if (i > 0)
                out << "(" << (i - 1) << ")";
            out << "; Attr: " << key.second << ">[" << value.size()
                << "]: " << hex(value.data(), value.size()) << std::endl;
        }
    }
    return out;
}

}  // namespace Radius
