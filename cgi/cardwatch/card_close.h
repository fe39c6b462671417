// card_Close and card_Fault: cardwatch's "close" (template "card_close.xml", never rendered)
// asks the core, as the web service account, to end the card session that the skey names
// and sends the browser to webgate's card login form, whatever the core answered; "fault"
// (template "card_fault.xml") shows its template.
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class card_Close : public Cmd {
  public:
    int register_self() override;
    // -1: the "Location: " header to aaa_binary + "?cmd=card_login" is set.
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

class card_Fault : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

}  // namespace WYN
