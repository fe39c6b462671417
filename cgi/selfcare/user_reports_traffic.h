// The IP traffic reports of a chosen period: user_ReportsIPTraffic, "user_reports_traffic", one
// row per traffic class with the amounts and their total (rpc_traffic_report), and
// user_ReportsIPTrafficDetail, "user_reports_traffic_detail", one row per traffic record up to
// the configured row limit (rpc_traffic_detail), which hands the period to the page as the
// Unix times start__ and end__ for the report download.
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_ReportsIPTraffic : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

class user_ReportsIPTrafficDetail : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

}  // namespace WYN
