// The connection pool module ("dba:ctx").  Its init callback, run when the registry inserts
// it, opens every connection of database_type: one urgent connection, shared by any number of
// holders; dbcount_sys system connections and dbcount - 1 user connections, each lent to one
// holder at a time, first in first out.  A borrower of the user store waits while it is empty.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <deque>

#include "dbaccess/dba_ctx.h"
#include "framework/lock.h"
#include "framework/mod_top.h"

namespace WYN {

class ModMap;

class DBACMan : public ModTop {
  public:
    DBACMan();
    // Releases the pool's reference to every connection it holds.
    virtual ~DBACMan();

    // The init callback: 0; 2 without module or configuration; 22 when a connection failed.
    static int init_contexts(ModTop* module, ModMap* owner);
    // 0, or the connection's DBAError passes.
    int make_mysql_contexts(int user_count, int system_count);
    int make_pgsql_contexts(int user_count, int system_count);

    // The urgent connection with one more reference; throws DBASQLError without one.
    DBACtx* get_urgent_ctx();
    void put_urgent_ctx(DBACtx* ctx);
    // Lends a system connection (the urgent one when the system store is empty) or a user
    // connection (waiting for one).  REQUIRES: put_ctx gets the same system flag back.
    DBACtx* get_ctx(bool system);
    // Rolls back an unfinished transaction, then returns the connection to its store.
    void put_ctx(DBACtx* ctx, bool system);

    // Free connections in a store.
    size_t free_count(bool system);
    DBACtx* urgent_ctx() const { return urgent_; }

  private:
    template <class Ctx>
    int make_contexts(int user_count, int system_count);

    std::deque<DBACtx*> user_store_;
    std::deque<DBACtx*> system_store_;
    DBACtx* urgent_ = nullptr;
    Mutex mutex_;
    pthread_cond_t free_signal_;
};

}  // namespace WYN
