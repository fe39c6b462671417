// One connection to the billing database, whatever the product behind it.  The exact texts
// "BEGIN", "COMMIT" and "ROLLBACK" go to the transaction operations (which throw on failure);
// everything else runs on the back end under the connection's mutex, a failure giving -1.
// The connection counts its references and deletes itself at the last.
#pragma once

#include <string>

#include "dbaccess/dba_error.h"
#include "dbaccess/dba_result.h"
#include "framework/lock.h"
#include "framework/log_facility.h"

namespace WYN {

class DBACtx : public LogFacility {
  public:
    // Reads database_reconnect_count and database_reconnect_sleep from the installed
    // configuration module; throws DBAGlukError "Unable to get config variables" without one.
    DBACtx();
    virtual ~DBACtx();
    DBACtx(const DBACtx&) = delete;
    DBACtx& operator=(const DBACtx&) = delete;

    // 0 on success, -1 when the back end failed (already logged).
    int select_rows(const std::string& query, DBAResult& result);
    int exec_sql(const std::string& query, DBAResult& result);

    // Let a back-end DBAError pass; the in-transaction flag then keeps its value.
    void begin();
    void commit();
    void rollback();
    bool in_transaction();
    // Clears the in-transaction flag without a statement: for a connection whose ROLLBACK
    // failed and that goes back to its pool all the same.
    void forget_transaction();

    // The text as the body of a string literal (without the quotes), escaped by the client
    // library for this connection's character set and quoting rules.  Throws DBASQLError.
    std::string escape_string(const std::string& text);

    // The new count; 0 when this was the last reference and the connection is gone.
    int add_ref();
    int unref();

    // True when the last statement failed because the server could not be reached: the
    // connection was lost and could not be opened again.  Later statements would fail alike.
    bool server_unreachable();

    void set_urgent();
    bool urgent();
    int reconnect_count() const { return reconnect_count_; }
    int reconnect_sleep() const { return reconnect_sleep_; }

  protected:
    // REQUIRES: mutex held.  0, or throws a DBAError.
    virtual int do_select(const std::string& query, DBAResult& result) = 0;
    virtual int do_exec(const std::string& query, DBAResult& result) = 0;
    virtual std::string do_escape(const std::string& text) = 0;

    // REQUIRES: mutex held.  For back ends whose session state leaves a transaction by itself.
    bool transaction_flag() const { return in_transaction_; }
    void clear_transaction_flag() { in_transaction_ = false; }
    void set_server_unreachable(bool unreachable) { server_unreachable_ = unreachable; }

  private:
    // Runs query as a transaction command when it is exactly one; false otherwise.
    bool route_transaction_command(const std::string& query);

    Mutex mutex_;
    bool urgent_ = false;
    int references_ = 1;
    int reconnect_count_ = 5;
    int reconnect_sleep_ = 2;
    bool in_transaction_ = false;
    bool server_unreachable_ = false;
};

}  // namespace WYN
