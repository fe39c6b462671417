// The IP traffic cross tables of a chosen period: one row per group, one column per traffic
// class of the whole answer (ascending class number), and a header row "custom_tabs" with the
// class names. user_ReportsIPTrafficGrouped, "user_reports_traffic_group_day", groups by day
// (rpc_traffic_grouped) with a sum column and the graph switch is_graph;
// user_ReportsIPTrafficGroupedByIP, "user_reports_traffic_group_ip", groups by address
// (rpc_traffic_by_ip).
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_ReportsIPTrafficGrouped : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

class user_ReportsIPTrafficGroupedByIP : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

}  // namespace WYN
