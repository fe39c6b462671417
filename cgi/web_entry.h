// The steps that the entries of the web programs share: the settings of the web configuration
// file with their defaults, the detailed-report switch, and the page language, which comes
// from the file or, when the file names none, from the core over a short session of the web
// service account.
#pragma once

#include <cstdint>
#include <string>

namespace WYN {

struct WebEntrySettings {
    std::string core_host;     // "127.0.0.1" when empty
    std::string core_port;     // "11758" when empty or converting to 0
    std::string web_login;     // no built-in value
    std::string web_password;  // no built-in value
    std::string aaa_binary;    // "webgate" when empty
    std::string web_lang;      // an XPath expression; "" means: ask the core

    uint16_t port() const;
};

// Imports the web configuration file once (web_config_path()) and reads the entry's keys.
// Switches the detailed IP-traffic report on ("enable..." or "yes...", any case) with its row
// limit, or removes its command from the registry.
WebEntrySettings read_web_entry_settings();

// The row limit of the detailed IP-traffic report (100 unless the file sets a positive one).
int& traffic_detail_report_size();

// The page language as an XPath text literal: the core's "web_lang" setting in single quotes
// when the core has one and it is a plain identifier, else "'ru'". Any failure gives "'ru'".
std::string lookup_web_lang(const WebEntrySettings& settings);

}  // namespace WYN
