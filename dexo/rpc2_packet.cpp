// Dexo packet: put and get of attributes, serialising, parsing and the direct socket reads.
#include "dexo/rpc2_packet.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "dexo/byte_order.h"

namespace WYN {

// Neither allocation throws out of here: new is nothrow and the bad_alloc of the byte copy is
// caught, so a caller only ever sees null.
std::unique_ptr<RPC2Attribute> RPC2Attribute::make(uint8_t code, const void* bytes, size_t n) {
    std::unique_ptr<RPC2Attribute> a(new (std::nothrow) RPC2Attribute);
    if (!a) {
        return nullptr;
    }
    try {
        const uint8_t* b = static_cast<const uint8_t*>(bytes);
        a->data.assign(b, b + n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    a->code = code;
    // The REQUIRES bound keeps the wire length in 16 bits: 65,531 + 4 = 65,535.
    a->length = static_cast<uint16_t>(n + 4);
    return a;
}

// data_attrs_ is declared before read_pos_, so the list exists when its end is taken. A list's end
// stays the same across push_back, so add_received has to move read_pos_ onto a newly appended
// item itself.
RPC2Packet::RPC2Packet() : read_pos_(data_attrs_.end()) {}

RPC2Packet::~RPC2Packet() = default;

void RPC2Packet::set_header(uint8_t code, uint8_t version, uint16_t length) {
    code_ = code;
    version_ = version;
    length_ = length;
}

int RPC2Packet::put(uint8_t code, const void* bytes, size_t n) {
    // The size is checked before the duplicate, and both before anything is allocated, so a
    // refused put leaves the packet unchanged.
    if (n > RPC2Attribute::max_data) {
        return EINVAL;
    }
    // Only keyed codes are unique. Code 5 may be put any number of times, and its items keep the
    // order of the puts.
    if (code != attr_data && attrs_.count(code) != 0) {
        return EINVAL;
    }
    AttrPtr a = RPC2Attribute::make(code, bytes, n);
    if (!a) {
        return ENOMEM;
    }
    try {
        if (code == attr_data) {
            // The read position stays where it is: a packet being built is not read.
            data_attrs_.push_back(std::move(a));
        } else {
            attrs_.emplace(code, std::move(a));
        }
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

int RPC2Packet::put_int(uint8_t code, int value) {
    uint8_t b[4];
    // The int's bits go out big-endian: -0x4006 becomes FF FF BF FA.
    put_be32(b, static_cast<uint32_t>(value));
    return put(code, b, sizeof b);
}

int RPC2Packet::get(uint8_t code, void* buffer, size_t& size) {
    const RPC2Attribute* a = nullptr;
    if (code == attr_data) {
        if (read_pos_ == data_attrs_.end()) {
            return ENOENT;
        }
        a = read_pos_->get();
    } else {
        a = find(code);
        if (a == nullptr) {
            return ENOENT;
        }
    }
    // The capacity is saved before size is overwritten with the data size, which the caller gets
    // back even when the call is refused.
    const size_t capacity = size;
    size = a->data.size();
    // Refusal comes before the copy and the advance, so a null buffer is a size query that leaves
    // the data attribute unread.
    if (buffer == nullptr || a->data.size() > capacity) {
        return EINVAL;
    }
    // An empty data attribute copies nothing but still counts as read below.
    if (!a->data.empty()) {
        std::memcpy(buffer, a->data.data(), a->data.size());
    }
    if (code == attr_data) {
        ++read_pos_;
    }
    return 0;
}

int RPC2Packet::get_int(uint8_t code, int& value) {
    const RPC2Attribute* a = nullptr;
    if (code == attr_data) {
        if (read_pos_ == data_attrs_.end()) {
            return ENOENT;
        }
        a = read_pos_->get();
    } else {
        a = find(code);
        if (a == nullptr) {
            return ENOENT;
        }
    }
    // A wrong size returns before the advance, so the same data attribute can then be taken with
    // get.
    if (a->data.size() != 4) {
        return EINVAL;
    }
    // The bytes 00 00 01 00 give 256, and FF FF BF FA casts back to -0x4006.
    value = static_cast<int>(get_be32(a->data.data()));
    if (code == attr_data) {
        ++read_pos_;
    }
    return 0;
}

bool RPC2Packet::has_attr(uint8_t code) const {
    if (code == attr_data) {
        // For data this tells whether an item is left unread, not whether any was ever held.
        return read_pos_ != data_attrs_.end();
    }
    return attrs_.count(code) != 0;
}

const RPC2Attribute* RPC2Packet::find(uint8_t code) const {
    auto it = attrs_.find(code);
    return it == attrs_.end() ? nullptr : it->second.get();
}

void RPC2Packet::clear() {
    attrs_.clear();
    data_attrs_.clear();
    // Every data iterator went with the list, so the read position is set to the empty list's end.
    read_pos_ = data_attrs_.end();
    code_ = 0;
    version_ = 0;
    length_ = 0;
    received_ = false;
}

size_t RPC2Packet::total_length() const {
    // Four header bytes plus each attribute's data + 4: a call with one int is 4 + 8 = 12.
    size_t n = 4;
    for (const auto& kv : attrs_) {
        n += kv.second->wire_size();
    }
    for (const auto& a : data_attrs_) {
        n += a->wire_size();
    }
    return n;
}

namespace {

uint8_t* write_attribute(uint8_t* p, const RPC2Attribute& a) {
    p[0] = a.code;
    // The reserved byte is always written as zero, whatever the attribute holds.
    p[1] = 0;
    put_be16(p + 2, static_cast<uint16_t>(a.wire_size()));
    if (!a.data.empty()) {
        std::memcpy(p + 4, a.data.data(), a.data.size());
    }
    return p + a.wire_size();
}

}  // namespace

int RPC2Packet::serialize(uint8_t* buffer, size_t capacity, size_t& length) const {
    const size_t n = total_length();
    // Both limits are checked before the first byte is written, so a refusal leaves buffer and
    // length untouched. 0xFFFF is the most the 16-bit length can say.
    if (n > capacity || n > 0xFFFF) {
        return ENOMEM;
    }
    buffer[0] = code_;
    // The version sent is always rpc2_version, never the version_ kept from a parse.
    buffer[1] = RPC2::rpc2_version;
    put_be16(buffer + 2, static_cast<uint16_t>(n));
    uint8_t* p = buffer + 4;
    // The map iterates in ascending code, so keyed attributes go out sorted whatever the put
    // order. Data attributes follow in list order.
    for (const auto& kv : attrs_) {
        p = write_attribute(p, *kv.second);
    }
    for (const auto& a : data_attrs_) {
        p = write_attribute(p, *a);
    }
    length = n;
    return 0;
}

int RPC2Packet::check_attribute(const uint8_t* p, size_t r, size_t& wire_length) {
    // r counts every byte from this attribute to the end of the area, so the bound applies to the
    // area, not just to the attribute. A packet of 32,772 bytes passes (area 32,768); one of
    // 32,776 does not. Fewer than four bytes cannot hold a header.
    if (r < 4 || r > max_attribute_area) {
        return EINVAL;
    }
    const size_t l = get_be16(p + 2);
    // A length below 4 would not cover the attribute's own header and would stall the walk. One
    // above r runs past the area.
    if (l < 4 || l > r) {
        return EINVAL;
    }
    wire_length = l;
    return 0;
}

void RPC2Packet::add_received(AttrPtr attribute) {
    if (attribute->code == attr_data) {
        // A read position at the end means nothing is left unread, so the new item becomes the
        // next one read. Otherwise the unread items stay ahead of it.
        const bool at_end = read_pos_ == data_attrs_.end();
        data_attrs_.push_back(std::move(attribute));
        if (at_end) {
            read_pos_ = std::prev(data_attrs_.end());
        }
    } else if (attrs_.count(attribute->code) == 0) {
        // The code is copied out so that the key does not refer into the attribute whose pointer
        // is being moved.
        const uint8_t c = attribute->code;
        attrs_.emplace(c, std::move(attribute));
    }
}

int RPC2Packet::walk(const uint8_t* p, size_t n) {
    size_t pos = 0;
    while (pos < n) {
        size_t l = 0;
        int rc = check_attribute(p + pos, n - pos, l);
        if (rc != 0) {
            return rc;
        }
        // l is at most r, and r is at most 32,768, so the data size l - 4 stays within make's
        // bound.
        AttrPtr a = RPC2Attribute::make(p[pos], p + pos + 4, l - 4);
        if (!a) {
            return ENOMEM;
        }
        try {
            add_received(std::move(a));
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        // l is at least 4, so every pass moves on, and the loop ends exactly at n.
        pos += l;
    }
    return 0;
}

int RPC2Packet::parse(const uint8_t* buffer, size_t n) {
    // Clearing first means a failure leaves no earlier attributes behind. The header set next
    // stays even when the attributes are refused.
    clear();
    if (n < 4) {
        return EBADMSG;
    }
    set_header(buffer[0], buffer[1], get_be16(buffer + 2));
    // Only the packet's own length is walked; bytes past it are ignored.
    if (length_ < 4 || length_ > n) {
        return EBADMSG;
    }
    const int rc = walk(buffer + 4, length_ - 4u);
    // received_ is set only for a whole packet, so a packet that parse refused is never taken as
    // received.
    received_ = rc == 0;
    return rc;
}

// Direct socket operations.

namespace {

// Sends all n bytes or throws.
void send_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error thrown here instead of a signal. A
        // partial send is continued from where it stopped.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw static_cast<int>(errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Receives (or peeks at) exactly n bytes or throws: errno, or 32 when the peer closed first.
void recv_exact(int fd, uint8_t* p, size_t n, int flags) {
    size_t got = 0;
    while (got < n) {
        // MSG_WAITALL asks for all n - got bytes, but a signal or a closing peer can still end the
        // call with fewer.
        ssize_t r = ::recv(fd, p + got, n - got, flags | MSG_WAITALL | MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw static_cast<int>(errno);
        }
        // A peek does not consume. A short peek counted into got would peek the same bytes again
        // into later positions, so two bytes 00 02 would read as the header 00 02 00 02. A short
        // peek is therefore taken as the peer having ended the piece, the same as a zero return.
        if (r == 0 || ((flags & MSG_PEEK) != 0 && static_cast<size_t>(r) < n)) {
            throw static_cast<int>(EPIPE);
        }
        got += static_cast<size_t>(r);
    }
}

}  // namespace

void RPC2Packet::send_header(int fd) {
    uint8_t h[4];
    h[0] = code_;
    h[1] = RPC2::rpc2_version;
    // The length counts this packet's own attributes, so the pieces sent after the header must be
    // the attributes it holds for the receiver's length to match.
    put_be16(h + 2, static_cast<uint16_t>(total_length()));
    send_all(fd, h, sizeof h);
}

void RPC2Packet::send_attribute(int fd, const RPC2Attribute& attribute) {
    uint8_t h[4];
    h[0] = attribute.code;
    h[1] = 0;
    put_be16(h + 2, static_cast<uint16_t>(attribute.wire_size()));
    // Header and data go out as separate sends; the stream socket joins them.
    send_all(fd, h, sizeof h);
    if (!attribute.data.empty()) {
        send_all(fd, attribute.data.data(), attribute.data.size());
    }
}

void RPC2Packet::recv_header(int fd) {
    uint8_t h[4];
    recv_exact(fd, h, sizeof h, 0);
    // Only the header is set. Attributes already held stay, and the body is left for the calls
    // below.
    set_header(h[0], h[1], get_be16(h + 2));
}

std::unique_ptr<RPC2Attribute> RPC2Packet::recv_attribute(int fd) {
    uint8_t h[4];
    // The header is only peeked, so a refused length consumes nothing from the socket.
    recv_exact(fd, h, sizeof h, MSG_PEEK);
    size_t l = 0;
    // Nothing tells how much of the packet is left here, so the bound is the attribute area.
    int rc = check_attribute(h, max_attribute_area, l);
    if (rc != 0) {
        throw rc;
    }
    std::vector<uint8_t> buf;
    try {
        buf.resize(l);
    } catch (const std::bad_alloc&) {
        throw static_cast<int>(ENOMEM);
    }
    // The whole attribute, header included, is read now: buf[0] is its code and its data starts at
    // offset 4.
    recv_exact(fd, buf.data(), l, 0);
    AttrPtr a = RPC2Attribute::make(buf[0], buf.data() + 4, l - 4);
    if (!a) {
        throw static_cast<int>(ENOMEM);
    }
    return a;
}

void RPC2Packet::recv_attributes(int fd, size_t n) {
    // n is taken as given: the buffer is sized to it, and a failed allocation is thrown as 12.
    std::vector<uint8_t> buf;
    try {
        buf.resize(n);
    } catch (const std::bad_alloc&) {
        throw static_cast<int>(ENOMEM);
    }
    // Zero bytes skip the read; walking an empty area adds nothing and returns 0.
    if (n > 0) {
        recv_exact(fd, buf.data(), n, 0);
    }
    // The attributes are added to those already held; nothing is cleared first.
    int rc = walk(buf.data(), n);
    if (rc != 0) {
        throw rc;
    }
}

void RPC2Packet::recv_available(int fd) {
    // Only attributes whose first byte has arrived are started. Each is then read whole, waiting
    // for its rest if it is split.
    while (socket_readable(fd)) {
        AttrPtr a = recv_attribute(fd);
        try {
            add_received(std::move(a));
        } catch (const std::bad_alloc&) {
            throw static_cast<int>(ENOMEM);
        }
    }
}

bool RPC2Packet::socket_readable(int fd) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN | POLLERR;
    // A timeout of 0 makes this a look, not a wait.
    int r = ::poll(&p, 1, 0);
    if (r < 0) {
        throw static_cast<int>(errno);
    }
    // Only input counts: an error or hang-up shown without POLLIN gives false.
    return r > 0 && (p.revents & POLLIN) != 0;
}

bool RPC2Packet::next_is_packet(int fd) {
    uint8_t b = 0;
    // This blocks until a byte arrives; if the peer closes first, it throws 32.
    recv_exact(fd, &b, 1, MSG_PEEK);
    // Packet codes are 192 and up, and the attribute codes defined here stay below 64, so the top
    // two bits tell a packet header from an attribute. The peek leaves the byte for the next read.
    return (b & 0xC0) == 0xC0;
}

}  // namespace WYN
