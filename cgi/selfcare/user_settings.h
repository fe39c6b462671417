// The subscriber's own actions: "user_settings" changes the password after checking the form
// (rpc_change_password); "user_additional" sends a message (rpc_send_message) and lists the
// messages of a period (rpc_messages_info).
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_Settings : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

class user_Additional : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

}  // namespace WYN
