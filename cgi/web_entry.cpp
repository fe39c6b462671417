// Settings and language lookup of the web entries.
#include "cgi/web_entry.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "cgi/cgi_params.h"
#include "cgi/cmd.h"
#include "cgi/cmd_registrar.h"
#include "cgi/text_format.h"
#include "cgi/webconfig.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

constexpr int rpc_get_setting = 0x4404;
constexpr int rpc_traffic_graph = -0x4016;
constexpr time_t kGraphPeriod = 2592000;  // 30 days
constexpr int kAnswerTimeout = 15;        // seconds

// The time of a request parameter (absent or non-numeric: 0); ERANGE for a number outside the
// core's 32-bit times (checked_text_to_time).
int param_time(CgiParams& params, const char* name, time_t& t) {
    std::string value;
    params.get(name, value);
    return checked_text_to_time(value, t);
}

std::string setting(const char* key) {
    std::string value;
    WebConfig::instance()->get(key, value);
    return value;
}

// The port a text names as atoi reads it, or 0 when that is outside 1..65535 (which would wrap
// to another port).
int port_number(const std::string& text) {
    errno = 0;
    const long long value = strtoll(text.c_str(), nullptr, 10);
    return errno == 0 && value >= 1 && value <= 65535 ? static_cast<int>(value) : 0;
}

bool report_switched_on(const std::string& value) {
    return strncasecmp(value.c_str(), "enable", 6) == 0 ||
           strncasecmp(value.c_str(), "yes", 3) == 0;
}

}  // namespace

uint16_t WebEntrySettings::port() const {
    return static_cast<uint16_t>(port_number(core_port));
}

int& traffic_detail_report_size() {
    static int size = 100;
    return size;
}

WebEntrySettings read_web_entry_settings() {
    // The web server ends a program that has not answered after 20 s (the README's lighttpd
    // lines). Each wait for the core, and all of them together, end after 15 s, so that a core
    // that does not answer still gets the command's failure page to the browser.
    const int wait = DexoClient::answer_timeout(kAnswerTimeout);
    DexoClient::set_default_timeout(wait);
    RPC2Stream::set_deadline_after(wait);

    WebConfig::instance()->import(web_config_path());
    WebEntrySettings s;
    s.core_host = setting("core_host");
    s.web_password = setting("web_password");
    s.core_port = setting("core_port");
    if (s.core_port.empty()) {
        s.core_port = "11758";
    }
    s.web_login = setting("web_login");
    s.aaa_binary = setting("aaa_binary");
    if (s.aaa_binary.empty()) {
        s.aaa_binary = "webgate";
    }
    s.web_lang = setting("web_lang");

    if (report_switched_on(setting("traffic_detail_report"))) {
        const int size = atoi(setting("traffic_detail_report_size").c_str());
        traffic_detail_report_size() = size < 1 ? 100 : size;
    } else {
        CmdRegistrar::instance()->remove("user_reports_traffic_detail");
    }

    if (port_number(s.core_port) == 0) {
        s.core_port = "11758";
    }
    if (s.core_host.empty()) {
        s.core_host = "127.0.0.1";
    }
    return s;
}

std::string lookup_web_lang(const WebEntrySettings& settings) {
    const std::string fallback = "'ru'";
    std::unique_ptr<DexoClient> client(new DexoClient(settings.core_host.c_str(), settings.port()));
    client->request_ssl();
    if (client->login(settings.web_login.c_str(), settings.web_password.c_str(), nullptr) != 0) {
        return fallback;
    }
    std::string lang = fallback;
    try {
        client->call(rpc_get_setting);
        client->put_string("web_lang");
        client->send();
        const int found = client->get_int();
        if (found == 1) {
            // The value becomes an XPath expression: only a plain name is safe to quote.
            const std::string value = client->get_string();
            if (!value.empty() && is_identifier(value.c_str())) {
                lang = "'" + value + "'";
            }
        }
        // A value from an answer that did not end cleanly is not taken.
        Cmd::end_answer(*client);
        client->close_session();
    } catch (...) {
        return fallback;
    }
    return lang;
}

int send_traffic_graph(CgiParams& params, DexoClient& client) {
    time_t start = 0;
    time_t end = 0;
    const int start_rc = param_time(params, "start", start);
    const int end_rc = param_time(params, "end", end);
    if (end_rc != 0 || (end != 0 && start_rc != 0)) {
        // Sent to the core, such a time would reach it as another one. Without an end the
        // start is not sent, so it may be anything.
        client.disconnect();
        return 1;
    }
    if (end == 0) {
        end = time(nullptr);
        start = end - kGraphPeriod;
    }
    std::vector<char> image;
    try {
        client.call(rpc_traffic_graph);
        client.begin_params();
        client.put_time(start);
        client.put_time(end);
        client.end_params();
        client.get_int();
        image = client.get_bytes();
        // An image whose answer did not end cleanly is not shown.
        Cmd::end_answer(client);
    } catch (int) {
        image.clear();
    }
    if (!image.empty()) {
        fwrite(image.data(), 1, image.size(), stdout);
        fflush(stdout);
    }
    client.disconnect();
    return image.empty() ? 1 : 0;
}

}  // namespace WYN
