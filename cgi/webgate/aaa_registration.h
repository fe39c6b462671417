// Registration by card in webgate: "registration" (aaa_Reg, template "aaa_registration.xml")
// shows the form; "registration_proceed" (aaa_Reg_Proceed, "aaa_registration_proceed.xml")
// asks the core, as the web service account, to make an account of the card number and its
// secret, and shows the new login and password as the row "new_info" below "/WYN/db". Without
// that row the page says that no account was made, or, with the data "core_fault" (no
// connection, no web service login, a broken or late answer), that the service is not
// available. The web service session ends with the terminate kind on every path.
#pragma once

#include <string>

#include "cgi/cmd.h"

namespace WYN {

class aaa_Reg : public Cmd {
  public:
    int register_self() override;
    // 0: the template unchanged.
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

class aaa_Reg_Proceed : public Cmd {
  public:
    int register_self() override;
    // 0 on every path: the template, with the row "new_info" when the core made the account.
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;

    // The card number as atoi reads it (decimal, leading blanks and a sign taken, text after
    // the digits ignored, 0 without digits), except that a value beyond int gives 0 instead
    // of wrapping around to another card's number.
    static int card_number_value(const std::string& text);
    // The new login of a card number: "%09d" of its value, of 0 for a negative one.
    static std::string new_login(int number);
};

}  // namespace WYN
