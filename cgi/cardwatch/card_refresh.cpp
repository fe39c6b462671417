// card_Refresh: the status of a card session.
#include "cgi/cardwatch/card_refresh.h"

#include <arpa/inet.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cgi/cgi_params.h"
#include "cgi/cmd_registrar.h"
#include "cgi/prototype.h"
#include "cgi/referer.h"
#include "cgi/service_session.h"
#include "cgi/text_format.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<card_Refresh, Cmd> card_refresh_prototype;

}  // namespace

xmlNodePtr add_text_child(xmlNodePtr parent, const char* name, const std::string& text) {
    return xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST text.c_str());
}

int card_Refresh::register_self() {
    return CmdRegistrar::instance()->add("refresh", "card_refresh.xml", this);
}

bool card_Refresh::is_fresh(long long ts, time_t now) {
    // now < ts + 30, without the sum overflowing for a timestamp near the top of the range.
    return static_cast<long long>(now) - 30 < ts;
}

std::vector<std::pair<std::string, std::string>> card_Refresh::status_values(const CardStatus& s) {
    std::string epoch = "...";
    std::string apoch = "...";
    if (s.start != 0) {
        const time_t t = s.start;
        format_time(&t, epoch);
    }
    if (s.end != 0) {
        const time_t t = s.end;
        format_time(&t, apoch);
    }
    // The core's ints may lie more than 2^31 apart: differences in 64 bits.
    const long long used = static_cast<long long>(s.now) - s.start;
    const long long left = static_cast<long long>(s.end) - s.now;
    char duration[64];
    snprintf(duration, sizeof duration, "%02lld:%02d", used / 60, static_cast<int>(used % 60));
    char remaining[64];
    if (left <= 3600) {
        snprintf(remaining, sizeof remaining, "%02d:%02d", static_cast<int>(left / 60),
                 static_cast<int>(left % 60));
    } else {
        snprintf(remaining, sizeof remaining, "%2lld:%02d:%02d", left / 3600,
                 static_cast<int>(left % 3600 / 60), static_cast<int>(left % 60));
    }
    const char* message = s.now < s.end    ? "Success"
                          : s.balance <= 0 ? "Balance exceeded"
                                           : "Session Closed";
    return {{"epoch", epoch},
            {"apoch", apoch},
            {"duration", duration},
            {"left", remaining},
            {"balance", format_double("%.3f", s.balance)},
            {"ip", inet_ntoa(s.address)},
            {"message", message}};
}

void card_Refresh::add_status_row(const CardStatus& status, xmlNodePtr parent) {
    xmlNodePtr row = xmlNewChild(parent, nullptr, BAD_CAST "row", nullptr);
    add_text_child(row, "row_name", "card_list");
    for (const auto& value : status_values(status)) {
        xmlNodePtr params = xmlNewChild(row, nullptr, BAD_CAST "row_params", nullptr);
        add_text_child(params, "param_name", value.first);
        add_text_child(params, "param_value", value.second);
    }
}

int card_Refresh::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    const std::string referer = usable_referer(param(params, "referer"));
    const long long ts = strtoll(param(params, "timestamp").c_str(), nullptr, 10);
    const std::string skey = param(params, "skey");
    // The page is rendered with the entry's key: the card session's from the request, or 32
    // zeros when the request holds no key.
    client.set_session_key(skey);

    xmlNodePtr parent = db_node(doc);
    if (parent == nullptr) {
        return 0;
    }
    ServiceSession session(client);
    if (session.open() != 0) {
        mark_core_fault(*this, parent);
        return 0;
    }
    CardStatus status;
    DexoClient& core = session.client();
    try {
        const int r = card_authorize(core, param(params, "__internal_client_ip"), skey,
                                     param(params, "user"), param(params, "realm"), "");
        if (r != 0) {
            // A refusal counts only in an answer that ended cleanly; else the core failed.
            const int ended = core.end_call();
            set_error(parent);
            if (ended != 0) {
                mark_core_fault(*this, parent);
            }
            return 0;
        }
        status.start = core.get_int();
        status.now = core.get_int();
        status.end = core.get_int();
        status.balance = core.get_double();
        status.address = core.get_ip();
        // A status whose answer did not end cleanly is not shown.
        end_answer(core);
    } catch (int code) {
        core.end_call();
        set_error(parent);
        // Values that one packet cannot carry are refused before the call, as an unknown card
        // session is: that is no failure of the core.
        if (code != EMSGSIZE) {
            mark_core_fault(*this, parent);
        }
        return 0;
    }
    session.end();

    add_status_row(status, parent);
    add_data({referer}, "referer", parent);
    const time_t now = time(nullptr);
    std::cerr << "timestamp:" << ts << " time cur:" << static_cast<long long>(now) << "\n";
    if (is_fresh(ts, now)) {
        add_data({"yes"}, "do_redirect", parent);
        std::cerr << "settings do_redirect=yes\n";
    }
    return 0;
}

}  // namespace WYN
