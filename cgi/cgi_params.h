// CgiParams: the request parameters, one value per name. The query text is split at "&" and
// at each piece's first "=" before the name and the value are URL-decoded, so an encoded "&"
// or "=" stays inside its value. Also url_decode and the small text checks of request values.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace WYN {

// Decodes "+" and "%XX" in place: 0 when all was decoded, 1 when a malformed escape ended the
// text there. The text also ends at a decoded NUL byte.
int url_decode(std::string& text);

// One "&"-separated piece of a query text, name and value decoded.
struct QueryPiece {
    std::string name;
    std::string value;
    bool has_value = false;  // the piece held an "="
};

// Every piece of the query text in order, empty ones included.
std::vector<QueryPiece> split_query(const std::string& query);

class CgiParams {
  public:
    CgiParams() = default;
    explicit CgiParams(const std::string& query);

    // Adds the pieces of query: empty pieces and empty names are skipped, the last value wins.
    void parse(const std::string& query);

    // True with out := the value when the parameter exists; false with out untouched.
    bool get(const char* name, std::string& out) const;
    int set(const char* name, std::string value);
    // The value ("" when absent) must be all decimal digits; it is read as C reads "%i"
    // (a leading 0 is octal). An empty value gives true and leaves out untouched; a value
    // outside the range of int gives false.
    bool get_int(const char* name, int& out) const;

  private:
    std::map<std::string, std::string> values_;
};

// Text checks on a NUL-terminated text; each holds for the empty text.
bool is_identifier(const char* text);  // ASCII letters, digits, "_" and "-"
bool is_digits(const char* text);      // decimal digits
bool is_plain_text(const char* text);  // bytes >= 32 except '"' and '\''
bool is_ipv4(const char* text);        // an IPv4 address inet_aton takes

}  // namespace WYN
