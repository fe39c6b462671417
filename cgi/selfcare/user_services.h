// The service-link pages of selfcare: "user_services_list", the subscriber's links
// (rpc_service_links) with a link to the next page of each; "user_service_info", the details
// of one IP-traffic link (rpc_service_link_info): three lists of amounts, the IP groups with a
// link to their password change, and the tariff's borders; "user_service_change_pass", the
// password of a link or of one of its IP groups (rpc_change_service_password).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cgi/cmd.h"

namespace WYN {

class user_ServicesList : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

class user_ServicesInfo : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

class user_ServicesChange : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

// One tariff border: kind 1 ("Max"), 2 ("Sum") or 0; border already divided by the unit.
struct BorderEntry {
    std::string name;
    int32_t kind = 0;
    int64_t border = 0;
    double price = 0;
};

bool border_less(const BorderEntry& a, const BorderEntry& b);

// Sorts the entries of one kind by border and appends one row per entry to table: name,
// border, price and kind cells. Of kind 1 the border and price cells of a run of equal borders
// stand only in its first row and cover the run (row_cols), and the kind cell stands only in
// the first row and covers the list; other kinds have all four cells in every row.
void build_border_rows(std::vector<BorderEntry>& entries,
                       std::vector<std::vector<TableCell>>& table);

}  // namespace WYN
