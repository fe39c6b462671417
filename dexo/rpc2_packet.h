// The in-memory Dexo packet: a code, the version byte 35 on output, a 16-bit total length and
// its attributes, at most one per code except the data attributes (code 5), which keep their
// order and are read one after the other. Serialising writes the keyed attributes in ascending
// code order, then the data attributes; parsing checks every length against what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "dexo/rpc2_attribute.h"

namespace RPC2 {
constexpr uint8_t rpc2_version = 35;
}

namespace WYN {

// Packet codes.
enum : uint8_t {
    rc_session_init = 192,
    rc_access_request = 193,
    rc_access_accept = 194,
    rc_access_reject = 195,
    rc_data = 200,
    rc_call = 201,
    rc_session_close = 203,
};

// Attribute codes.
enum : uint8_t {
    attr_login_type = 1,
    attr_login = 2,
    attr_function = 3,
    attr_end = 4,
    attr_data = 5,
    attr_session_id = 6,
    attr_client_ip = 7,
    attr_challenge = 8,
    attr_digest = 9,
    attr_ssl_type = 10,
};

// Close kinds carried by attr_end of rc_session_close.
enum : int { close_keep = 1, close_terminate = 6 };

class RPC2Packet {
  public:
    // The largest attribute area a received packet may have, counted from each attribute on.
    static constexpr size_t max_attribute_area = 32768;

    RPC2Packet();
    ~RPC2Packet();
    RPC2Packet(const RPC2Packet&) = delete;
    RPC2Packet& operator=(const RPC2Packet&) = delete;

    // Header fields: the code to send or received, and the version and length of the last parse.
    uint8_t code() const { return code_; }
    void set_code(uint8_t c) { code_ = c; }
    uint8_t version() const { return version_; }
    uint16_t length() const { return length_; }
    // Sets the three header fields from a received header.
    void set_header(uint8_t code, uint8_t version, uint16_t length);
    // Whether the packet holds a whole packet that parse read, until clear: a received packet
    // of code 0 is told apart from an empty one.
    bool received() const { return received_; }

    // Adding attributes: 0, 22 for a second keyed attribute of one code or data over 65,531
    // bytes, 12 when the attribute cannot be allocated.
    int put(uint8_t code, const void* bytes, size_t n);
    int put_int(uint8_t code, int value);

    // Reading attributes. On entry size is the buffer's capacity, on return the attribute's data
    // size (unless it is missing: 2). A null buffer or a data size above size gives 22 and moves
    // nothing, so it serves as a size query. Code 5 reads the next data attribute and advances.
    int get(uint8_t code, void* buffer, size_t& size);
    // The attribute must hold exactly 4 bytes (22 otherwise); the value is big-endian.
    int get_int(uint8_t code, int& value);
    // Code 5: a data attribute is left to read; other codes: the packet holds one.
    bool has_attr(uint8_t code) const;
    // The keyed attribute of that code, or null.
    const RPC2Attribute* find(uint8_t code) const;
    size_t data_count() const { return data_attrs_.size(); }

    void clear();

    // The wire size: 4 + the attributes' wire sizes.
    size_t total_length() const;
    // Writes the packet and sets length to its size: 0, or 12 when it does not fit capacity
    // (or 65,535 bytes); nothing is written then.
    int serialize(uint8_t* buffer, size_t capacity, size_t& length) const;
    // Reads one packet from the n bytes available: 0, 74 for a header length below 4 or above
    // n, 22 for an attribute refused by the length checks (those before it stay), 12 when out
    // of memory. Bytes past the packet's length are ignored.
    int parse(const uint8_t* buffer, size_t n);

    // Direct socket operations on a connected descriptor. They throw an int: the errno of a
    // failing call, 32 when the peer ends the connection mid-piece, 12 when out of memory, 22
    // from the attribute checks.
    void send_header(int fd);
    void send_attribute(int fd, const RPC2Attribute& attribute);
    void recv_header(int fd);
    std::unique_ptr<RPC2Attribute> recv_attribute(int fd);
    void recv_attributes(int fd, size_t n);
    void recv_available(int fd);
    bool socket_readable(int fd);
    bool next_is_packet(int fd);

  private:
    using AttrPtr = std::unique_ptr<RPC2Attribute>;
    using DataList = std::list<AttrPtr>;

    // Checks the attribute at the head of r bytes; 0 and its wire length L, or 22.
    static int check_attribute(const uint8_t* p, size_t r, size_t& wire_length);
    // Files a parsed attribute: data in order, a keyed duplicate dropped.
    void add_received(AttrPtr attribute);
    // Walks n bytes of attributes: 0, 22 or 12.
    int walk(const uint8_t* p, size_t n);

    std::map<uint8_t, AttrPtr> attrs_;
    DataList data_attrs_;
    DataList::iterator read_pos_;
    uint8_t code_ = 0;
    uint8_t version_ = 0;
    uint16_t length_ = 0;
    bool received_ = false;
};

}  // namespace WYN
