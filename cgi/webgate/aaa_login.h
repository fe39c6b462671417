// aaa_Login: webgate's password login ("login", template "aaa_login.xml"). Without a login it
// shows the form; with one it opens a session on the core with the subscriber's own login and
// password and sends the browser, with the new session key, to the program that the core's
// accept names. A refused login shows the form again, with message 13 for a wrong password.
#pragma once

#include <string>

#include "cgi/cmd.h"

namespace WYN {

class RPC2Packet;

class aaa_Login : public Cmd {
  public:
    int register_self() override;
    // 0: the form is rendered; -1: a "Location: " header is set.
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;

    // The login kind of an access-accept (attribute 1, four bytes); false when it has none.
    static bool accept_login_type(const RPC2Packet& accept, int& kind);
    // The login form again: message below the login field as data "login_message", and the
    // typed login as the field's value (escaped text).
    int show_form(xmlDocPtr doc, const std::string& message, const std::string& login);
};

}  // namespace WYN
