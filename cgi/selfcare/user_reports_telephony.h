// user_ReportsTelephony, the command "user_reports_telephony": the calls of a chosen period
// (rpc_telephony_report), one row per call that show_zero_calls lets through, then one total
// row per grouping key in byte order of the keys.
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_ReportsTelephony : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

}  // namespace WYN
