// CgiParams: URL decoding and the parameter table.
#include "cgi/cgi_params.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace WYN {

namespace {

// One hex digit in either case; -1 for any other character, which url_decode takes as a malformed
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

int url_decode(std::string& text) {
    std::string out;
    out.reserve(text.size());
    int result = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // A "%" needs two hex digits after it. A short or bad escape stops decoding there and
            // keeps what came before, so "100%4" becomes "100" with result 1.
            int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                result = 1;
                break;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Together with the loop's own step, this skips the two digits just used.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // The text is cut at the first decoded NUL, so "x%00y" becomes "x", and the result stays 0.
    std::size_t nul = out.find('\0');
    if (nul != std::string::npos) {
        out.resize(nul);
    }
    text.swap(out);
    return result;
}

std::vector<QueryPiece> split_query(const std::string& query) {
    std::vector<QueryPiece> pieces;
    std::size_t start = 0;
    // The <= lets a trailing "&" give a last empty piece, so "a&" gives two pieces.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string::npos) {
            amp = query.size();
        }
        std::string piece = query.substr(start, amp - start);
        QueryPiece p;
        std::size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            p.name = piece;
        } else {
            p.name = piece.substr(0, eq);
            p.value = piece.substr(eq + 1);
            p.has_value = true;
        }
        // Decoding comes after the split, so "%26" and "%3D" stay inside the name or value. The
        // result of url_decode is ignored, and a bad escape only shortens the text, so "bad%zz"
        // becomes "bad".
        url_decode(p.name);
        url_decode(p.value);
        // An empty query still runs the loop once; this keeps that lone empty piece out, while "&"
        // alone still gives two empty pieces.
        if (!query.empty()) {
            pieces.push_back(std::move(p));
        }
        start = amp + 1;
    }
    return pieces;
}

CgiParams::CgiParams(const std::string& query) {
    parse(query);
}

void CgiParams::parse(const std::string& query) {
    for (QueryPiece& p : split_query(query)) {
        if (p.name.empty()) {
            continue;  // an empty piece, or one that starts with "="
        }
        values_[p.name] = std::move(p.value);
    }
}

bool CgiParams::get(const char* name, std::string& out) const {
    auto it = values_.find(name);
    if (it == values_.end()) {
        return false;
    }
    out = it->second;
    return true;
}

int CgiParams::set(const char* name, std::string value) {
    values_[name] = std::move(value);
    return 0;
}

bool CgiParams::get_int(const char* name, int& out) const {
    std::string value;
    get(name, value);
    // The result of get is not checked: an absent name leaves value empty, which passes is_digits
    // and returns true with out untouched. The digit check also refuses a sign and "0x", so the
    // base 0 of strtol only adds octal after a leading 0.
    if (!is_digits(value.c_str())) {
        return false;
    }
    if (value.empty()) {
        return true;
    }
    errno = 0;
    long v = std::strtol(value.c_str(), nullptr, 0);
    // long can be wider than int, so this covers 2147483648 as well as the ERANGE of longer digit
    // strings.
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

bool is_identifier(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool is_digits(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

bool is_plain_text(const char* text) {
    // Bytes are read unsigned, so bytes of 128 and up pass while control bytes such as tab fail.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p < 32 || *p == '"' || *p == '\'') {
            return false;
        }
    }
    return true;
}

bool is_ipv4(const char* text) {
    // The empty text is accepted here, before inet_aton ever sees it.
    if (*text == '\0') {
        return true;
    }
    in_addr addr;
    return inet_aton(text, &addr) != 0;
}

}  // namespace WYN
