// The interface through which code runs SQL: a class derives from DBAClass and answers
// get_ctx with the connection its holder took (see dba_holders.h).  select and exec return 0,
// or -1 after a logged back-end failure; only a missing connection and a failing transaction
// command reach the caller, as DBAError.
#pragma once

#include <string>

#include "dbaccess/dba_ctx.h"
#include "dbaccess/dba_result.h"

namespace WYN {

class DBAClass {
  public:
    virtual int select(const std::string& query, DBAResult& result);
    virtual ~DBAClass();
    // The connection this object runs its SQL on; throws DBAError when there is none.
    virtual DBACtx* get_ctx() = 0;
    virtual bool in_transaction();
    virtual void begin();
    virtual void commit();
    virtual void rollback();

    int exec(const std::string& query, DBAResult& result);
};

}  // namespace WYN
