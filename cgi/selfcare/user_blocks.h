// user_Blocks, the command "user_blocks": the blocks of a period (rpc_blocks_info) with what
// was blocked and the kind of block named in English.
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_Blocks : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

}  // namespace WYN
