// The MySQL back end (MariaDB Connector/C): connects with the installed configuration; each
// statement gets database_reconnect_count attempts with a ping (which reconnects) and a pause.
// Inside a transaction the library may not reconnect, since a new session would run the rest
// outside it: a lost connection, a deadlock or a lock-wait timeout fails the statement at once,
// and the rest of the transaction and its COMMIT, until the ROLLBACK.
#pragma once

#include <mysql.h>

#include <string>

#include "dbaccess/dba_ctx.h"

namespace WYN {

class DBACtx_mysql : public DBACtx {
  public:
    // Throws DBAGlukError without configuration, DBASQLError when it cannot connect.
    DBACtx_mysql();
    ~DBACtx_mysql() override;

  protected:
    int do_select(const std::string& query, DBAResult& result) override;
    int do_exec(const std::string& query, DBAResult& result) override;
    std::string do_escape(const std::string& text) override;

  private:
    // Runs query with the attempts; on success leaves a stored result set in *rows when rows is
    // not null (a statement without one then fails at once), or the counters in result.
    void run(const std::string& query, MYSQL_RES** rows, DBAResult* result);
    [[noreturn]] void fail(const std::string& text);
    // Marks the transaction lost for its remaining statements and COMMIT, and fails.
    [[noreturn]] void lose_transaction(const std::string& reason);
    // The library's reconnection, switched only when it changes.
    void allow_reconnect(bool allow);
    // True when the server session changed since the last look.
    bool session_replaced();
    int number() const;

    MYSQL* handle_ = nullptr;
    unsigned long thread_id_ = 0;
    bool reconnect_ = false;
    // Why the open transaction is lost (empty while it is not): its remaining statements and
    // its COMMIT fail with it until the ROLLBACK.
    std::string lost_transaction_;
};

}  // namespace WYN
