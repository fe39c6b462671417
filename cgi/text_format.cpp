// Number and URL texts of the web pages.
#include "cgi/text_format.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace WYN {

namespace {

// Formats into 64 bytes first. snprintf returns the length it needed, so a longer result (a "%f"
// of 1e300 runs past 300 characters) is formatted again into a string of n+1 bytes. The extra byte
// holds the NUL that snprintf writes, and resize then drops it. A negative n, an output error,
// gives an empty string.
template <typename T>
std::string printf_whole(const char* fmt, T value) {
    char buf[64];
    int n = snprintf(buf, sizeof buf, fmt, value);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, n);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    snprintf(&out[0], out.size(), fmt, value);
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

std::string format_double(const char* fmt, double value) {
    return printf_whole(fmt, value);
}

std::string format_int(int value) {
    return printf_whole("%i", value);
}

std::string format_int64(long long value) {
    return printf_whole("%lld", value);
}

std::string format_default(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string format_ipv4(int value) {
    const uint32_t v = static_cast<uint32_t>(value);
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    return buf;
}

std::string c_text(const std::string& text) {
    // Building from c_str stops at the first NUL: "ab\0c" gives "ab".
    return std::string(text.c_str());
}

std::string format_labelled(const std::string& text, int number) {
    return c_text(text) + " (" + format_int(number) + ")";
}

int text_to_int(const std::string& text) {
    return static_cast<int>(strtol(text.c_str(), nullptr, 10));
}

int checked_text_to_int(const std::string& text, int& value) {
    // value is 0 on every failure. end == begin means no digits were read, as for "" or " -".
    // errno is cleared first because strtol sets it only on overflow.
    value = 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = strtol(begin, &end, 10);
    if (end == begin) {
        return EINVAL;
    }
    // The int bounds matter where long is 64 bits: "3000000000" fits a long but gives ERANGE.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return ERANGE;
    }
    value = static_cast<int>(v);
    return 0;
}

int checked_text_to_time(const std::string& text, time_t& t) {
    t = 0;
    int value = 0;
    // Only ERANGE fails. A text without digits yields EINVAL with value 0, so t is 0 and 0 is
    // returned. Negative numbers count as out of range.
    if (checked_text_to_int(text, value) == ERANGE || value < 0) {
        return ERANGE;
    }
    t = value;
    return 0;
}

std::string percent_encode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // c is an unsigned char, so c >> 4 and c & 15 each lie in 0 to 15 for every byte: 0xE9
            // gives "%E9".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace WYN
