// The check of a referring page.
#include "cgi/referer.h"

#include "cgi/cgi_params.h"

namespace WYN {

namespace {

// Whether the query of url (from the first "?" at or after from, unless a "#" comes first) asks
// webgate for a card login, read as webgate reads its command: going back there would log in
// again.
bool names_card_login(const std::string& url, std::size_t from) {
    const std::size_t mark = from == std::string::npos ? from : url.find_first_of("?#", from);
    if (mark == std::string::npos || url[mark] != '?') {
        return false;
    }
    const std::size_t hash = url.find('#', mark);
    std::string cmd;
    CgiParams(url.substr(mark + 1, hash == std::string::npos ? hash : hash - mark - 1))
        .get("cmd", cmd);
    return cmd == "card_login" || cmd == "card_login_pin";
}

}  // namespace

bool is_usable_referer(const std::string& url) {
    for (unsigned char c : url) {
        if (c < 32 || c == 127) {
            return false;
        }
    }
    std::size_t start;
    if (url.compare(0, 7, "http://") == 0) {
        start = 7;
    } else if (url.compare(0, 8, "https://") == 0) {
        start = 8;
    } else {
        return false;
    }
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A browser reads "\" as "/" in these schemes; user info would name another host.
    if (authority.find_first_of("@\\") != std::string::npos) {
        return false;
    }
    if (authority.empty() || authority[0] == ':') {
        return false;
    }
    return !names_card_login(url, end);
}

std::string usable_referer(const std::string& url) {
    return is_usable_referer(url) ? url : std::string();
}

}  // namespace WYN
