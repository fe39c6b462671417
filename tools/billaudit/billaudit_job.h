// billaudit's job: walks the invoices of a time window whose account has the given VAT rate,
// classifies each entry by how its tax was computed (from the net sum, from a gross sum, or
// neither), marks gross-sum entries with version 1 and lists them at the end.  BillAuditImpl
// runs it on the pool's urgent connection.
#pragma once

#include <string>
#include <vector>

#include "dbaccess/dba_class.h"
#include "dbaccess/dba_holders.h"
#include "tools/common/tool_run.h"

namespace WYN {

// printf-style formatting into a string of any length.
std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

class BillAudit : public DBAClass {
  public:
    // Checks the invoices dated strictly between start and end; returns the number of
    // statements that failed.  A missing connection reaches the caller as a DBAError.
    int run(int start, int end, double rate);

    // The entries marked with version 1, in the order marked.
    const std::vector<std::string>& fixed() const { return fixed_; }

  private:
    void check_entries(const std::string& invoice_id, double rate);

    std::vector<std::string> fixed_;
    FailureCount failures_;
};

class BillAuditImpl : public BillAudit, public DBAUrgent {
  public:
    DBACtx* get_ctx() override { return DBACtxHolder::get_ctx(); }
};

}  // namespace WYN
