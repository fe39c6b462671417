// A holder that caches the registry's DBA module; get() throws DBAGlukError when the registry
// has none.
#pragma once

#include "framework/mod_top.h"

namespace WYN {

class DBAModuleRef {
  public:
    ModTop* get();

  private:
    ModTop* module_ = nullptr;
};

}  // namespace WYN
