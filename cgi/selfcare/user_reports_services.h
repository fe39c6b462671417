// user_ReportsServices, the command "user_reports_services": the service charges of a chosen
// period (rpc_services_report), one row per charge, with the totals without and with tax.
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_ReportsServices : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

}  // namespace WYN
