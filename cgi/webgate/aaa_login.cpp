// aaa_Login: the password login of webgate.
#include "cgi/webgate/aaa_login.h"

#include <libxml/tree.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cgi/cgi_params.h"
#include "cgi/cgi_request.h"
#include "cgi/cmd_registrar.h"
#include "cgi/page.h"
#include "cgi/prototype.h"
#include "cgi/webconfig.h"
#include "dexo/dexo_client.h"
#include "dexo/rpc2_packet.h"

namespace WYN {

namespace {

Prototype<aaa_Login, Cmd> aaa_login_prototype;

std::string setting_or(const char* key, const char* fallback) {
    std::string value;
    WebConfig::instance()->get(key, value);
    return value.empty() ? fallback : value;
}

}  // namespace

int aaa_Login::register_self() {
    return CmdRegistrar::instance()->add("login", "aaa_login.xml", this);
}

bool aaa_Login::accept_login_type(const RPC2Packet& accept, int& kind) {
    const RPC2Attribute* a = accept.find(attr_login_type);
    if (a == nullptr || a->data.size() != 4) {
        return false;
    }
    const std::vector<uint8_t>& d = a->data;
    kind = static_cast<int>(static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 |
                            static_cast<uint32_t>(d[2]) << 8 | static_cast<uint32_t>(d[3]));
    return true;
}

int aaa_Login::show_form(xmlDocPtr doc, const std::string& message, const std::string& login) {
    xmlNodePtr field = find_node(doc, "/WYN/form[@name=\"login\"]/field[@name=\"login\"]");
    if (field == nullptr) {
        return 0;
    }
    if (!message.empty()) {
        add_data({message}, "login_message", field);
    }
    if (!login.empty()) {
        xmlNewTextChild(field, nullptr, BAD_CAST "value", BAD_CAST login.c_str());
    }
    return 0;
}

int aaa_Login::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) {
    std::string login, password, card_user, ip;
    params.get("login", login);
    params.get("password", password);
    params.get("card_user", card_user);
    params.get("__internal_client_ip", ip);

    const std::string aaa_binary = setting_or("aaa_binary", "webgate");
    const std::string user_binary = setting_or("user_binary", "selfcare");
    const std::string card_binary = setting_or("card_binary", "cardwatch");

    if (login.empty()) {
        std::cerr << "aaa_Login: empty login\n";
        return show_form(doc, "", login);
    }
    if (card_user == "yes") {
        client.set_card_login_type();
    }

    DexoClient* session = &client;
    std::unique_ptr<DexoClient> retry;
    std::string session_login = login;
    int r = client.login(login.c_str(), password.c_str(), ip.c_str());
    // A core that did not answer in time is not asked again: a second wait would outlast the
    // web server's limit.
    if (r != 0 && r != ETIMEDOUT && atoi(login.c_str()) > 0) {
        // A card's number typed as the login: try the card account it names. The refused
        // connection is not reused; a copy brings the same address and settings.
        char card[32];
        snprintf(card, sizeof card, "card_%09d", atoi(login.c_str()));
        session_login = card;
        retry.reset(new DexoClient(client));
        r = retry->login(card, password.c_str(), ip.c_str());
        if (r == 0) {
            session = retry.get();
        }
    }

    const std::string shown = escape_control_bytes(session_login);
    if (r != 0) {
        std::string message;
        if (r == 13) {
            std::cerr << "WYN error:" << r << " Login/password mismatch for login:" << shown
                      << " ip:" << ip << "\n";
            message = "13";
        } else {
            std::cerr << "WYN error:" << r << " Unknown login error for login:" << shown
                      << " ip:" << ip << "\n";
        }
        return show_form(doc, message, login);
    }

    std::string key;
    session->get_session_key(key);
    int kind = 0;
    const bool has_kind = accept_login_type(session->last_reply(), kind);
    std::string location;
    if (has_kind && kind == 1) {
        location = aaa_binary + "?skey=" + key;
    } else if (has_kind && kind == 2) {
        location = card_binary + "?skey=" + key + "&cmd=refresh";
    } else {
        location = user_binary + "?skey=" + key + "&cmd=user_reports";
    }
    std::cerr << "Login OK, user <" << shown << ">, skey <*>\n";
    page.add_header("Location: " + location);
    if (retry) {
        // The entry keeps the session of its own client; the card account's session lives on
        // the copy and must be kept open the same way before the copy goes.
        retry->disconnect();
    }
    return -1;
}

}  // namespace WYN
