// The PostgreSQL back end (libpq), no retries or reconnects.  An INSERT reports its id as on
// MySQL: a process-wide counter per table forces the table's "_id_seq" sequence (never
// backwards) and its current value is read back, under a per-table lock.  After a failure in a
// transaction the next statement first rolls it back, and a COMMIT of it fails.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>

#include "dbaccess/dba_ctx.h"

namespace WYN {

class DBACtx_pgsql : public DBACtx {
  public:
    // Throws DBAGlukError without configuration, DBASQLError when it cannot connect.
    DBACtx_pgsql();
    ~DBACtx_pgsql() override;

  protected:
    int do_select(const std::string& query, DBAResult& result) override;
    int do_exec(const std::string& query, DBAResult& result) override;
    std::string do_escape(const std::string& text) override;

  private:
    // Rolls back a failed transaction first; the result of text, failed or not (or null).
    PGresult* run_query(const char* text);
    // The status of a successful result; a failed one is released and thrown.
    ExecStatusType check_result(PGresult* result);
    void recover_failed_transaction();
    void note_failure();
    // The table's lock, locked, or null when there is none to take.
    Mutex* lock_table(const std::string& table);
    void unlock_table(Mutex* lock);
    // The id to force the table's sequence to before the insert; 0 for none.
    int64_t get_last_insert_id(const std::string& table);
    int exec_with_id(const std::string& table, int64_t id, const std::string& statement,
                     DBAResult& result);
    int number() const;

    PGconn* handle_ = nullptr;
    bool failed_transaction_ = false;
    // A transaction was rolled back after an error and no BEGIN or ROLLBACK ran since: its
    // COMMIT must not succeed.
    bool rolled_back_after_error_ = false;
};

}  // namespace WYN
