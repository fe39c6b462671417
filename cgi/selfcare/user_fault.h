// user_Fault, the command "fault": shows its template unchanged.
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_Fault : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

}  // namespace WYN
