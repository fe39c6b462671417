// The texts of numbers and URL values that the web pages show. Every printf-style number of a
// page is formatted here and returned whole: a double from the core can need over 300
// characters, which a fixed buffer would cut.
#pragma once

#include <ctime>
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

// Texts and numbers of the reports
// A core text as "%s" shows it: up to its first NUL byte.
std::string c_text(const std::string& text);
// "%s (%d)" of a core text and a number: "Internet (3)".
std::string format_labelled(const std::string& text, int number);
// A number of a request text as atoi reads it (leading blanks, a sign, digits; 0 for none),
// read with strtol and cut to int the way glibc's atoi cuts it.
int text_to_int(const std::string& text);
// The same reading, checked: 0 and the value; EINVAL when the text has no digits, ERANGE when
// the number lies outside int (value 0 for both). What follows the digits is left, as atoi does.
int checked_text_to_int(const std::string& text, int& value);
// A Unix time of a request text, read the same way: 0 and the time, also for a text without
// digits (time 0); ERANGE when the number lies outside the core's 32-bit times, from 1970 to
// 2038-01-19 03:14:07 UTC (time 0). Such a number must not be sent: cut to 32 bits it would
// name another time.
int checked_text_to_time(const std::string& text, time_t& t);

// URLs
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX in upper case: "a&b c" is "a%26b%20c".
std::string percent_encode(const std::string& text);

}  // namespace WYN
