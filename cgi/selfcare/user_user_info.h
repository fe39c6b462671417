// user_UserInfo, the command "user_info" (selfcare's default): one row of the subscriber's
// account facts from the core's rpc_user_info, read in its 22-item layout.
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_UserInfo : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

// The creation date as the account pages show it: "undefined" for 0, else the ctime text.
std::string create_date_text(time_t t);

}  // namespace WYN
