// user_Reports, the command "user_reports": the start page after a password login. The account
// facts (rpc_user_info, 25-item layout), the accounts with their two amounts
// (rpc_accounts_list), and on request the switch of the internet status.
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_Reports : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

}  // namespace WYN
