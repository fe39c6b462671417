// slinkaudit's job: for every open discount period, recomputes the unabon and unprepay periods
// of its periodic service links from the deleted blocks of each link's account that overlap the
// period, optionally adds the time before a link's creation, and writes both values back.
// SlinkAuditImpl runs it on the pool's urgent connection.
#pragma once

#include "dbaccess/dba_class.h"
#include "dbaccess/dba_holders.h"
#include "tools/common/tool_run.h"

namespace WYN {

class SlinkAudit : public DBAClass {
  public:
    // Walks every link of every open period; returns the number of statements that failed.
    // A missing connection reaches the caller as a DBAError.
    int run(bool recalc_abon, bool recalc_prepaid);

  private:
    // Recomputes one link; its stored values stay as they are when a select of it fails.
    void audit_link(int period_id, int period_start, int period_end, const DBARow& link,
                    bool recalc_abon, bool recalc_prepaid);

    FailureCount failures_;
};

class SlinkAuditImpl : public SlinkAudit, public DBAUrgent {
  public:
    DBACtx* get_ctx() override { return DBACtxHolder::get_ctx(); }
};

}  // namespace WYN
