// The request intake of the web entries.
#include "cgi/cgi_request.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace WYN {

namespace {

const char kZeroKey[] = "00000000000000000000000000000000";

// The body is exactly CONTENT_LENGTH bytes: the web server may leave standard input open after
// it, and whatever follows is not the request's. Read in pieces, so that a length that promises
// more than comes costs no more memory than what came.
bool read_body(std::istream& in, const std::string& content_length, std::string& body) {
    // A missing length means no body; texts such as "-3" or "3x" are refused here and never reach
    // strtoull, as the tests expect "" for both.
    if (content_length.empty() || !is_digits(content_length.c_str())) {
        return false;
    }
    errno = 0;
    const unsigned long long length = std::strtoull(content_length.c_str(), nullptr, 10);
    // A length too large for unsigned long long, such as twenty nines, sets ERANGE and is refused
    // rather than taken as the largest value.
    if (errno == ERANGE) {
        return false;
    }
    char piece[8192];
    // Each pass asks for at most 8192 bytes and never more than is still owed, so nothing past
    // CONTENT_LENGTH is taken from in; a length of 0 skips the loop and gives an empty body.
    while (body.size() < length) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<unsigned long long>(sizeof piece, length - body.size()));
        in.read(piece, static_cast<std::streamsize>(want));
        const std::streamsize got = in.gcount();
        body.append(piece, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < want) {
            return false;  // ended early: none of it counts
        }
    }
    return true;
}

}  // namespace

std::string mask_session_keys(const std::string& value) {
    static const std::string marker = "skey=";
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t at = value.find(marker, pos);
        if (at == std::string::npos) {
            out.append(value, pos, std::string::npos);
            return out;
        }
        std::size_t run = at + marker.size();
        std::size_t end = run;
        while (end < value.size() && std::isxdigit(static_cast<unsigned char>(value[end]))) {
            ++end;
        }
        out.append(value, pos, run - pos);
        // Only hexadecimal digits of either case count, so "skey=" followed by 32 of them and
        // "&cmd=x" gives "skey=*&cmd=x", while "skey=abc" is copied unchanged.
        if (end - run >= 32) {
            out.push_back('*');
        } else {
            out.append(value, run, end - run);
        }
        // pos moves past the run, or just past the marker when no digit follows, so each find
        // starts further on and the loop ends.
        pos = end;
    }
}

bool is_secret_param(const std::string& name) {
    static const char* const secrets[] = {
        "skey", "login", "password", "old_password", "new_password", "new_password_ret", "secret"};
    for (const char* s : secrets) {
        if (name == s) {
            return true;
        }
    }
    return false;
}

std::string escape_control_bytes(const std::string& text) {
    std::string out;
    out.reserve(std::min(text.size(), log_text_limit) + 32);
    // Where the character being copied starts in out; a cut never splits a UTF-8 sequence
    // (of at most four bytes).
    std::size_t start = 0;
    for (unsigned char c : text) {
        // A byte that is not a UTF-8 continuation byte (10xxxxxx) starts a new character; so does
        // any byte once four bytes have gone out since start, which keeps a run of stray
        // continuation bytes from pushing the cut point back without bound.
        if ((c & 0xC0) != 0x80 || out.size() - start >= 4) {
            start = out.size();
        }
        char piece[5] = {static_cast<char>(c), '\0'};
        if (c < 32 || c == 127) {
            std::snprintf(piece, sizeof piece, "\\x%02x", c);
        }
        const std::size_t n = std::strlen(piece);
        // Example: 1023 'a' then "\xc3\xa9": the first byte brings out to 1024, the second would
        // make 1025, so out goes back to 1023, where that character began, and the mark reports
        // 1025 bytes.
        if (out.size() + n > log_text_limit) {
            out.resize(start);
            out += "[...cut, " + std::to_string(text.size()) + " bytes in all]";
            return out;
        }
        out.append(piece, n);
    }
    return out;
}

std::string masked_query(const std::string& query) {
    std::string out;
    bool first = true;
    for (const QueryPiece& p : split_query(query)) {
        if (!first) {
            out.push_back('&');
        }
        first = false;
        out += p.name;
        if (p.has_value) {
            out.push_back('=');
            // Secret names get "*" whatever their value; other values still pass through
            // mask_session_keys, which catches a key inside a decoded http_referer URL.
            out += is_secret_param(p.name) ? std::string("*") : mask_session_keys(p.value);
        }
    }
    // Escaping and the cut come last, so the limit counts the masked text, not the request as it
    // arrived.
    return escape_control_bytes(out);
}

std::string read_query_text(const CgiEnv& env, std::istream& in) {
    std::string method = env.get("REQUEST_METHOD");
    // The match is exact: "get", "HEAD" and any other method give an empty query.
    if (method == "GET") {
        return env.get("QUERY_STRING");
    }
    std::string query;
    if (method == "POST") {
        std::string body;
        if (!read_body(in, env.get("CONTENT_LENGTH"), body)) {
            return query;
        }
        std::istringstream words(body);
        std::string word;
        // Extraction with >> drops every white-space run, CR LF included, and the words are joined
        // with nothing between, so "a=1& b=\t2 " becomes "a=1&b=2".
        while (words >> word) {
            query += word;
        }
    }
    return query;
}

std::string without_secret_params(const std::string& uri) {
    const std::size_t mark = uri.find('?');
    if (mark == std::string::npos) {
        return uri;
    }
    const std::string query = uri.substr(mark + 1);
    std::string cmd;
    CgiParams(query).get("cmd", cmd);
    // The PIN login's code ends in the PIN.
    const bool login_is_secret = cmd == "card_login_pin";
    std::string out = uri.substr(0, mark + 1);
    bool first = true;
    std::size_t start = 0;
    // The <= bound also visits the empty piece after a trailing '&', or the single empty piece of
    // an empty query; such pieces name no secret and are kept.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string::npos) {
            amp = query.size();
        }
        const std::string piece = query.substr(start, amp - start);
        std::string name = piece.substr(0, piece.find('='));
        // Only the name is decoded, and only for the comparison; a kept piece is copied with its
        // original encoding, so "x=%41" stays as it was.
        url_decode(name);
        if (!(name == "login" ? login_is_secret : is_secret_param(name))) {
            out += (first ? "" : "&") + piece;
            first = false;
        }
        start = amp + 1;
    }
    return out;
}

std::string normalise_skey(const std::string& skey) {
    std::string key = skey.empty() ? std::string(kZeroKey) : skey;
    // A shorter key is padded on the right, "abc" becoming "abc" and 29 '0' characters; a longer
    // one keeps its first 32 characters.
    key.resize(32, '0');
    return key;
}

CgiRequest take_request(const CgiEnv& env, std::istream& in, std::ostream& err) {
    CgiRequest req;
    req.query = read_query_text(env, in);
    // One write for the whole line: the web server's error log is shared by every request.
    err << "QUERY_STRING <" + masked_query(req.query) + ">\n";
    req.params.parse(req.query);

    std::string skey;
    req.params.get("skey", skey);
    req.skey = normalise_skey(skey);
    req.params.get("cmd", req.cmd);

    req.host = env.get("HTTP_HOST");
    req.uri = env.get("REQUEST_URI");
    std::string redirect;
    req.params.get("redirect", redirect);
    if (!redirect.empty()) {
        req.params.set("http_referer", "http://" + req.host + without_secret_params(req.uri));
    }
    return req;
}

void set_client_address(CgiRequest& request, const CgiEnv& env) {
    request.remote_addr = env.get("REMOTE_ADDR");
    if (request.remote_addr.empty()) {
        request.remote_addr = "0.0.0.0";
    }
    request.params.set("__internal_client_ip", request.remote_addr);
}

}  // namespace WYN
