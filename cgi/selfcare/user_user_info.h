// user_UserInfo, the command "user_info" (selfcare's default): one row of the subscriber's
// account facts from the core's rpc_user_info, in whichever layout the core sends it.
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_UserInfo : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

}  // namespace WYN
