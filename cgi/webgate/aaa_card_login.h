// The card logins of webgate: "card_login" (aaa_CardLogin, template "aaa_card_login.xml"), a
// card user's login and password, and "card_login_pin" (aaa_CardLoginPIN, template
// "aaa_card_login_pin.xml"), a 12-character code of four characters of card number and an
// eight-character PIN. Both ask the core, as the web service account, to authorise the card
// under that session's key, end the session and send the browser with the key to cardwatch;
// the PIN login can instead send it back to the referring page. A refused card shows the form
// again. The web service session ends with the terminate kind on every path.
#pragma once

#include <string>

#include "cgi/cmd.h"

namespace WYN {

class aaa_CardLogin : public Cmd {
  public:
    int register_self() override;
    // 0: the form is rendered; -1: a "Location: " header is set.
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;

    // [my_url + "/cgi-bin/wyn5/"] + card_binary + "?skey=" + key + "&cmd=refresh".
    static std::string cardwatch_location(const std::string& my_url, const std::string& card_binary,
                                          const std::string& key);
};

class aaa_CardLoginPIN : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;

    // A code of exactly 12 characters: user := "00000" and its first four, pin := its last
    // eight; true. Any other length: false, user and pin untouched.
    static bool split_code(const std::string& code, std::string& user, std::string& pin);
    // The code for a log line: its last eight characters (the PIN) as asterisks.
    static std::string masked_code(const std::string& code);
};

}  // namespace WYN
