// user_ReportsDialup, the command "user_reports_dialup": the entries of the core's dialup
// report of a chosen period (rpc_dialup_report), one row each with the total of its sub-items.
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_ReportsDialup : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

}  // namespace WYN
