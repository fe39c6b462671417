// The collector's session manager: it only holds the Dexo session on which the collector's main
// thread makes its calls.
#pragma once

#include "feedcollect/dexo_base.h"

class feedcollect;

class feedcollect_dexo : public WYN::DexoBase {
  public:
    explicit feedcollect_dexo(feedcollect* owner);
    ~feedcollect_dexo() override;

    // The Dexo client, held under the manager's mutex while the lease lives; throws the int 2
    // when there is none.
    Lease connection() { return lease(); }
    feedcollect* owner() const { return owner_; }

  protected:
    int init_connection() override { return 0; }
    // Waits a second, or less when a restart or stop is asked for.
    int work() override;

  private:
    feedcollect* owner_;
};
