// aaa_CardLogin and aaa_CardLoginPIN: webgate's card logins.
#include "cgi/webgate/aaa_card_login.h"

#include <libxml/tree.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>

#include "cgi/cgi_params.h"
#include "cgi/cgi_request.h"
#include "cgi/cmd_registrar.h"
#include "cgi/page.h"
#include "cgi/prototype.h"
#include "cgi/referer.h"
#include "cgi/service_session.h"
#include "cgi/text_format.h"
#include "cgi/webconfig.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<aaa_CardLogin, Cmd> aaa_card_login_prototype;
Prototype<aaa_CardLoginPIN, Cmd> aaa_card_login_pin_prototype;

const char kLoginField[] = "/WYN/form[@name=\"login\"]/field[@name=\"login\"]";

std::string setting(const char* key) {
    std::string value;
    WebConfig::instance()->get(key, value);
    return value;
}

// Request text as a log line may carry it.
std::string shown(const std::string& text) {
    return escape_control_bytes(mask_session_keys(text));
}

// The login field with the referer data below it (also when empty); null without the field.
xmlNodePtr login_field(Cmd& cmd, xmlDocPtr doc, const std::string& referer) {
    xmlNodePtr field = Cmd::find_node(doc, kLoginField);
    if (field != nullptr) {
        cmd.add_data({referer}, "http_referer", field);
    }
    return field;
}

// Ends the web service session; one that may still be open on the core leaves a line on
// standard error that says why, so that an operator can tell a core out of step from a refused
// card. The line carries no key.
bool end_session(ServiceSession& session) {
    if (session.end() == 0) {
        return true;
    }
    std::cerr << "The web service session of the card login may still be open on the core: "
              << session.why_not_ended() << "\n";
    return false;
}

// Ends the authorising call and the web service session. Only a session known to be ended may
// have its key sent on as the card session's: an answer that broke off, or a terminate that
// could not be sent, may leave it open on the core, where the key would restore it as the web
// service account. A false result fails the login as a thrown code does.
bool ended_cleanly(DexoClient& core, ServiceSession& session) {
    const int answered = core.end_call();
    const bool ended = end_session(session);
    return answered == 0 && ended;
}

int show_typed(xmlNodePtr field, const std::string& login) {
    if (field != nullptr && !login.empty()) {
        xmlNewTextChild(field, nullptr, BAD_CAST "value", BAD_CAST login.c_str());
    }
    return 0;
}

}  // namespace

int aaa_CardLogin::register_self() {
    return CmdRegistrar::instance()->add("card_login", "aaa_card_login.xml", this);
}

std::string aaa_CardLogin::cardwatch_location(const std::string& my_url,
                                              const std::string& card_binary,
                                              const std::string& key) {
    std::string location = my_url.empty() ? std::string() : my_url + "/cgi-bin/wyn5/";
    return location + card_binary + "?skey=" + key + "&cmd=refresh";
}

int aaa_CardLogin::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) {
    const std::string cmd = param(params, "cmd");
    const std::string login = param(params, "login");
    const std::string password = param(params, "password");
    const std::string ip = param(params, "__internal_client_ip");
    const std::string referer = usable_referer(param(params, "http_referer"));
    std::string card_binary = setting("card_binary");
    if (card_binary.empty()) {
        card_binary = "cardwatch";
    }

    xmlNodePtr field = login_field(*this, doc, referer);
    if (cmd.empty() || login.empty()) {
        return show_typed(field, login);
    }

    ServiceSession session(client);
    if (session.open() != 0) {
        return 0;
    }
    try {
        DexoClient& core = session.client();
        const int r = card_authorize(core, ip, session.key(), login, "", password);
        if (r != 0) {
            // A refusal counts only in an answer that ended cleanly; else the core failed the
            // login, which shows the form without a message.
            if (core.end_call() != 0) {
                end_session(session);
                return 0;
            }
            std::cerr << "Card user:" << shown(login) << "not authorized. result:" << r << "\n";
            if (field != nullptr) {
                add_data({"13"}, "login_message", field);
            }
            std::cerr << "login_message variable defined ... \n";
            end_session(session);
            return 0;
        }
        if (!ended_cleanly(core, session)) {
            return 0;
        }
    } catch (int code) {
        // Values that one packet cannot carry are refused before the call, as the core refuses
        // a card; the session ends with the terminate kind.
        if (code == EMSGSIZE && field != nullptr) {
            add_data({"13"}, "login_message", field);
        }
        end_session(session);
        return 0;
    }

    // The core now knows the ended session's key as the card session's.
    std::string location = cardwatch_location(setting("my_url"), card_binary, session.key());
    if (!setting("src_redirect").empty()) {
        std::cerr << "redirecting hsp user to url:" << shown(referer) << "\n";
        location += "&referer=" + percent_encode(referer) +
                    "&timestamp=" + format_int64(static_cast<long long>(time(nullptr)));
    }
    page.add_header("Location: " + location);
    return -1;
}

int aaa_CardLoginPIN::register_self() {
    return CmdRegistrar::instance()->add("card_login_pin", "aaa_card_login_pin.xml", this);
}

bool aaa_CardLoginPIN::split_code(const std::string& code, std::string& user, std::string& pin) {
    if (code.size() != 12) {
        return false;
    }
    user = "00000" + code.substr(0, 4);
    pin = code.substr(4);
    return true;
}

std::string aaa_CardLoginPIN::masked_code(const std::string& code) {
    const std::size_t keep = code.size() > 8 ? code.size() - 8 : 0;
    return code.substr(0, keep) + std::string(code.size() - keep, '*');
}

int aaa_CardLoginPIN::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) {
    const std::string cmd = param(params, "cmd");
    const std::string code = param(params, "login");
    const std::string ip = param(params, "__internal_client_ip");
    const std::string referer = usable_referer(param(params, "http_referer"));
    std::string card_binary = setting("card_binary");
    if (card_binary.empty()) {
        card_binary = "cardwatch";
    }

    xmlNodePtr field = login_field(*this, doc, referer);
    std::string user, pin;
    if (!split_code(code, user, pin) || cmd.empty()) {
        return show_typed(field, code);
    }

    ServiceSession session(client);
    if (session.open() != 0) {
        return 0;
    }
    try {
        DexoClient& core = session.client();
        const int r = card_authorize(core, ip, session.key(), user, "", pin);
        if (r != 0) {
            std::cerr << "Failed to authorize user " << shown(masked_code(code)) << " error: " << r
                      << "\n";
            core.end_call();
            end_session(session);
            return 0;
        }
        if (!ended_cleanly(core, session)) {
            return 0;
        }
    } catch (int) {
        end_session(session);
        return 0;
    }

    std::string location;
    if (!setting("src_redirect").empty() && !referer.empty()) {
        std::cerr << "hsp url:" << shown(referer) << "\n";
        location = referer;
        sleep(3);
    } else {
        location =
            card_binary + "?skey=" + session.key() + "&cmd=refresh&user=" + percent_encode(user);
    }
    page.add_header("Location: " + location);
    return -1;
}

}  // namespace WYN
