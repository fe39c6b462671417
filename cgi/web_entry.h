// The steps that the entries of the web programs share: the settings of the web configuration
// file with their defaults, the detailed-report switch, and the page language, which comes
// from the file or, when the file names none, from the core over a short session of the web
// service account; and the traffic-graph answer of the command "graph".
#pragma once

#include <cstdint>
#include <string>

namespace WYN {

class CgiParams;
class DexoClient;

struct WebEntrySettings {
    std::string core_host;     // "127.0.0.1" when empty
    std::string core_port;     // "11758" when empty or not a port of 1..65535
    std::string web_login;     // no built-in value
    std::string web_password;  // no built-in value
    std::string aaa_binary;    // "webgate" when empty
    std::string web_lang;      // an XPath expression; "" means: ask the core

    uint16_t port() const;
};

// Bounds the waits for the core: each, and all of the request's together, end after 15 s
// (WYN_CORE_ANSWER_TIMEOUT may shorten it for tests). Then imports the web configuration file
// once (web_config_path()) and reads the entry's keys.
// Switches the detailed IP-traffic report on ("enable..." or "yes...", any case) with its row
// limit, or removes its command from the registry.
WebEntrySettings read_web_entry_settings();

// The row limit of the detailed IP-traffic report (100 unless the file sets a positive one).
int& traffic_detail_report_size();

// The page language as an XPath text literal: the core's "web_lang" setting in single quotes
// when the core has one and it is a plain identifier, else "'ru'". Any failure gives "'ru'".
std::string lookup_web_lang(const WebEntrySettings& settings);

// The answer of the command "graph" after its image header: the core's PNG traffic graph of
// the parameters "start" and "end" (absent or non-numeric: 0; an end of 0: the last 30 days)
// written in one write, then the connection closed with the kind that keeps the session. 1 when
// the core gave no image or a step failed (as without an open session), else 0; also 1, with
// no call, when a time to be sent lies outside the core's 32-bit times (1970 to 2038-01-19
// 03:14:07 UTC).
int send_traffic_graph(CgiParams& params, DexoClient& client);

}  // namespace WYN
