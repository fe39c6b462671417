// aaa_Reg and aaa_Reg_Proceed: registration by card.
#include "cgi/webgate/aaa_registration.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#include "cgi/cgi_params.h"
#include "cgi/cmd_registrar.h"
#include "cgi/prototype.h"
#include "cgi/service_session.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<aaa_Reg, Cmd> aaa_reg_prototype;
Prototype<aaa_Reg_Proceed, Cmd> aaa_reg_proceed_prototype;

constexpr int rpc_add_card_user = 0x1005;

}  // namespace

int aaa_Reg::register_self() {
    return CmdRegistrar::instance()->add("registration", "aaa_registration.xml", this);
}

int aaa_Reg::run(xmlDocPtr, CgiParams&, DexoClient&, Page&) {
    return 0;
}

int aaa_Reg_Proceed::register_self() {
    return CmdRegistrar::instance()->add("registration_proceed", "aaa_registration_proceed.xml",
                                         this);
}

int aaa_Reg_Proceed::card_number_value(const std::string& text) {
    errno = 0;
    const long value = strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        return 0;
    }
    return static_cast<int>(value);
}

std::string aaa_Reg_Proceed::new_login(int number) {
    char text[16];
    snprintf(text, sizeof text, "%09d", number < 0 ? 0 : number);
    return text;
}

int aaa_Reg_Proceed::run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page&) {
    std::string card_number, secret;
    params.get("card_number", card_number);
    params.get("secret", secret);
    const int number = card_number_value(card_number);
    const std::string login = new_login(number);

    xmlNodePtr parent = db_node(doc);
    if (parent == nullptr || number <= 0) {
        return 0;
    }
    ServiceSession session(client);
    if (session.open() != 0) {
        mark_core_fault(*this, parent);
        return 0;
    }
    try {
        DexoClient& core = session.client();
        core.begin_params();
        core.put_string(login);
        core.put_string(secret);
        core.call(rpc_add_card_user);
        core.end_params();
        const int id = core.get_int();
        if (id <= 0) {
            std::cerr << "Unable to add user " << login << ": " << id << "\n";
            // A refusal counts only in an answer that ended cleanly; else the core failed.
            end_answer(core);
            return 0;
        }
        std::cerr << "User " << login << " with UID " << id << " added\n";
        // The account exists on the core once its id has come: it is shown whatever follows,
        // since hiding its login and password would lose it.
        const int answered = core.end_call();
        if (answered != 0) {
            std::cerr << "The answer that added user " << login << " did not end cleanly ("
                      << answered << ")\n";
        }
        const int ended = session.end();
        if (ended != 0) {
            std::cerr << "The web service session may still be open on the core (" << ended
                      << ")\n";
        }
        add_named_row({{"new_login", login}, {"new_password", secret}}, "new_info", parent);
    } catch (int code) {
        // A secret that one packet cannot carry is refused before the call, as an unknown card
        // is; the session ends with the terminate kind.
        if (code != EMSGSIZE) {
            std::cerr << "Exception when trying to autoadd user by card\n";
            mark_core_fault(*this, parent);
        }
    }
    return 0;
}

}  // namespace WYN
