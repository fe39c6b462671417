// The referring page of a card login, which webgate's card logins and cardwatch may send the
// browser back to. The browser sets it freely, so it counts only when it is an absolute
// "http://" or "https://" URL with a host, without user info and without control bytes, whose
// query does not ask for one of webgate's card logins (going back there would log in again);
// anything else counts as empty wherever it is used.
#pragma once

#include <string>

namespace WYN {

bool is_usable_referer(const std::string& url);

// url when it is usable, else "".
std::string usable_referer(const std::string& url);

}  // namespace WYN
