// The check of a referring page.
#include "cgi/referer.h"

namespace WYN {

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
    return !authority.empty() && authority[0] != ':';
}

std::string usable_referer(const std::string& url) {
    return is_usable_referer(url) ? url : std::string();
}

}  // namespace WYN
