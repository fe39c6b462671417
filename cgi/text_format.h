// The texts of numbers and URL values that the web pages show. Every printf-style number of a
// page is formatted here and returned whole: a double from the core can need over 300
// characters, which a fixed buffer would cut.
#pragma once

#include <string>

namespace WYN {

// Numbers
// fmt is one printf conversion of a double ("%.2f", "%.4f", "%2f").
std::string format_double(const char* fmt, double value);
// "%i" and "%lld".
std::string format_int(int value);
std::string format_int64(long long value);
// The default stream formatting of a double: at most six significant digits ("0.5", "1e+07").
std::string format_default(double value);

// The dotted text of an IPv4 address held in an int, its most significant byte first:
// 0x0A000001 is "10.0.0.1".
std::string format_ipv4(int value);

// URLs
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX in upper case: "a&b c" is "a%26b%20c".
std::string percent_encode(const std::string& text);

}  // namespace WYN
