// Connection base: statement routing, transactions and reference counting.
#include "dbaccess/dba_ctx.h"

#include <cxxabi.h>

#include <algorithm>

#include "dbaccess/dba_config.h"
#include "framework/logger.h"
#include "framework/mod_map.h"
#include "framework/wyn_config.h"

namespace WYN {

// The base constructor runs before any back end's, so a missing configuration throws before a
// connection is attempted; unset keys keep the defaults of 5 attempts and 2 seconds.
DBACtx::DBACtx() : LogFacility("DBCtx") {
    WYNConfig* config = get_config();
    if (config == nullptr)
        throw DBAGlukError("Unable to get config variables");
    // A value that does not start with a number, such as "abc", gives 0 attempts.
    std::string count = config_text(config, "database_reconnect_count");
    if (!count.empty())
        reconnect_count_ = leading_int(count);
    std::string sleep = config_text(config, "database_reconnect_sleep");
    // A negative pause would sleep for years in an unsigned sleep call.
    if (!sleep.empty())
        reconnect_sleep_ = std::max(0, leading_int(sleep));
}

DBACtx::~DBACtx() = default;

// The match is exact and case-sensitive: "begin" or "BEGIN;" goes to the back end as an ordinary
// statement. It runs before the callers take the mutex, as each transaction operation takes it
// itself.
bool DBACtx::route_transaction_command(const std::string& query) {
    if (query == "BEGIN") {
        begin();
    } else if (query == "COMMIT") {
        commit();
    } else if (query == "ROLLBACK") {
        rollback();
    } else {
        return false;
    }
    return true;
}

// A cancelled thread unwinds through a statement with abi::__forced_unwind, which must go on
// (swallowed, the process aborts).  Its handler binds a reference to an exception without an
// object, which the sanitizer's null check would stop on.
#define WYN_LETS_CANCELLATION_PASS __attribute__((no_sanitize("null")))

WYN_LETS_CANCELLATION_PASS
int DBACtx::select_rows(const std::string& query, DBAResult& result) {
    if (route_transaction_command(query))
        return 0;
    // A ScopedLock rather than a MutexLock, so the catch can release it before logging.
    ScopedLock lock(mutex_);
    try {
        return do_select(query, result);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        lock.unlock();
        log_facility(this, L_ERROR, "Exception while doing SQL select !");
        // Every exception other than forced unwinding, DBAError included, ends here as -1.
        return -1;
    }
}

WYN_LETS_CANCELLATION_PASS
int DBACtx::exec_sql(const std::string& query, DBAResult& result) {
    if (route_transaction_command(query))
        return 0;
    ScopedLock lock(mutex_);
    try {
        return do_exec(query, result);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        lock.unlock();
        log_facility(this, L_ERROR, "Exception while doing SQL insert/update !");
        return -1;
    }
}

// An already open transaction or an urgent context is only logged; BEGIN is sent all the same.
void DBACtx::begin() {
    MutexLock lock(mutex_);
    if (in_transaction_)
        log_facility(this, L_ERROR, "Transaction already opened, but BEGIN called");
    if (urgent_)
        log_facility(this, L_ALERT, "Try to BEGIN transaction in urgent DB context");
    DBAResult scratch;
    // Whatever the back end puts in scratch is discarded.
    do_exec("BEGIN", scratch);
    in_transaction_ = true;
    log_facility(this, L_DEBUG, "DB transaction begin");
}

void DBACtx::commit() {
    MutexLock lock(mutex_);
    if (!in_transaction_)
        log_facility(this, L_ERROR, "Transaction is not opened, but COMMIT called");
    DBAResult scratch;
    do_exec("COMMIT", scratch);
    // Reached only when COMMIT did not throw; after a throw the flag stays set unless the back end
    // cleared it itself, so the caller can still ROLLBACK.
    in_transaction_ = false;
    log_facility(this, L_DEBUG, "DB transaction commit");
}

void DBACtx::rollback() {
    MutexLock lock(mutex_);
    if (!in_transaction_)
        log_facility(this, L_ERROR, "Transaction is not opened, but ROLLBACK called");
    DBAResult scratch;
    do_exec("ROLLBACK", scratch);
    in_transaction_ = false;
    log_facility(this, L_DEBUG, "DB transaction rollback");
}

bool DBACtx::in_transaction() {
    MutexLock lock(mutex_);
    return in_transaction_;
}

bool DBACtx::server_unreachable() {
    MutexLock lock(mutex_);
    return server_unreachable_;
}

void DBACtx::forget_transaction() {
    MutexLock lock(mutex_);
    in_transaction_ = false;
}

std::string DBACtx::escape_string(const std::string& text) {
    MutexLock lock(mutex_);
    return do_escape(text);
}

int DBACtx::add_ref() {
    MutexLock lock(mutex_);
    return ++references_;
}

// With a count of 2 this returns 1; with a count of 1 the connection deletes itself and 0 is
// returned.
int DBACtx::unref() {
    ScopedLock lock(mutex_);
    if (references_ <= 1) {
        // The mutex is a member and dies with the object, so it is released before the delete.
        lock.unlock();
        delete this;
        return 0;
    }
    int left = --references_;
    return left;
}

void DBACtx::set_urgent() {
    MutexLock lock(mutex_);
    urgent_ = true;
}

bool DBACtx::urgent() {
    MutexLock lock(mutex_);
    return urgent_;
}

}  // namespace WYN
