// filterconv's job: converts the rows of the old firewall_rules table, up to three rule texts
// each, into rows of firewall_rules_new, one rule text with its flags and events each, and
// marks every fully converted old row deleted.  FilterConvImpl runs it on the urgent connection.
#pragma once

#include "dbaccess/dba_class.h"
#include "dbaccess/dba_holders.h"
#include "tools/common/tool_run.h"

namespace WYN {

class FilterConv : public DBAClass {
  public:
    // Converts every old row not marked deleted; returns the number of statements that failed.
    // A missing connection reaches the caller as a DBAError.
    int run();

  private:
    void convert_row(const DBARow& row);

    FailureCount failures_;
};

class FilterConvImpl : public FilterConv, public DBAUrgent {
  public:
    DBACtx* get_ctx() override { return DBACtxHolder::get_ctx(); }
};

}  // namespace WYN
