// Connection pool: start-up from the configuration, the urgent connection, lending.
#include "dbaccess/dba_cman.h"

#include "dbaccess/dba_config.h"
#include "dbaccess/dba_ctx_mysql.h"
#include "dbaccess/dba_ctx_pgsql.h"
#include "framework/logger.h"
#include "framework/mod_map.h"
#include "framework/wyn_config.h"

namespace WYN {

namespace {

// The count setting: empty gives the default, so does a number outside 4 to 64.
int count_setting(WYNConfig* config, const char* key, int fallback) {
    // With fallback 8, "3" and "65" both fall outside 4 to 64 and give 8, while "4" gives 4.
    std::string text = config_text(config, key);
    if (text.empty())
        return fallback;
    int count = leading_int(text);
    return count < 4 || count > 64 ? fallback : count;
}

}  // namespace

DBACMan::DBACMan() : ModTop("DBA:Ctx", "dba:ctx") {
    // The condition is ready before the init callback can fill the stores and any borrower can
    // wait on it.
    pthread_cond_init(&free_signal_, nullptr);
    set_init_callback(&DBACMan::init_contexts);
}

DBACMan::~DBACMan() {
    {
        // Only connections sitting in a store or held as urgent are released here; a connection
        // still lent out is in neither store, so its reference stays with the borrower.
        MutexLock lock(mutex_);
        if (urgent_ != nullptr)
            urgent_->unref();
        urgent_ = nullptr;
        for (DBACtx* ctx : user_store_) ctx->unref();
        for (DBACtx* ctx : system_store_) ctx->unref();
        user_store_.clear();
        system_store_.clear();
    }
    pthread_cond_destroy(&free_signal_);
}

// Returns 0 for an unrecognised database_type after a critical log line, with no connection
// opened; only a DBAError from opening a connection gives 22.
int DBACMan::init_contexts(ModTop* module, ModMap*) {
    DBACMan* pool = dynamic_cast<DBACMan*>(module);
    if (pool == nullptr)
        return 2;
    WYNConfig* config = get_config();
    if (config == nullptr)
        return 2;
    std::string type = config_text(config, "database_type");
    int user_count = count_setting(config, "dbcount", 8);
    log_facility(pool, L_INFO, "Creating %d user DB connections", user_count);
    int system_count = count_setting(config, "dbcount_sys", 4);
    log_facility(pool, L_INFO, "Creating %d system DB connections", system_count);
    try {
        // The comparison is exact, so "MySQL" or an empty type reaches the unknown-type branch.
        if (type == "mysql")
            return pool->make_mysql_contexts(user_count, system_count);
        if (type == "postgres")
            return pool->make_pgsql_contexts(user_count, system_count);
    } catch (DBAError error) {
        log_facility(pool, L_CRIT, "Unable to init some contexts");
        return 22;
    }
    log_facility(pool, L_CRIT, "Unknown DB type: %s", type.c_str());
    return 0;
}

template <class Ctx>
int DBACMan::make_contexts(int user_count, int system_count) {
    // The urgent connection is opened first and counts as one of dbcount, hence the user_count - 1
    // loop: dbcount 8 gives the urgent one plus 7 stored user connections. If a constructor throws
    // midway, the connections already stored stay there for the destructor to release.
    DBACtx* urgent = new Ctx;
    urgent->set_urgent();
    urgent_ = urgent;
    for (int i = 0; i < system_count; ++i) {
        DBACtx* ctx = new Ctx;
        MutexLock lock(mutex_);
        system_store_.push_back(ctx);
    }
    for (int i = 0; i < user_count - 1; ++i) {
        DBACtx* ctx = new Ctx;
        MutexLock lock(mutex_);
        user_store_.push_back(ctx);
    }
    return 0;
}

int DBACMan::make_mysql_contexts(int user_count, int system_count) {
    return make_contexts<DBACtx_mysql>(user_count, system_count);
}

int DBACMan::make_pgsql_contexts(int user_count, int system_count) {
    return make_contexts<DBACtx_pgsql>(user_count, system_count);
}

DBACtx* DBACMan::get_urgent_ctx() {
    log_facility(this, L_DEBUG, "Looking for urgent DB context");
    if (urgent_ == nullptr)
        throw DBASQLError("Unable to get marked DB context");
    // Shared rather than lent: each caller gets its own reference, and the pool keeps its own
    // alongside.
    urgent_->add_ref();
    return urgent_;
}

void DBACMan::put_urgent_ctx(DBACtx* ctx) {
    log_facility(this, L_DEBUG, "Pushing back urgent DB context");
    // Drops only the loan's reference; the pool's own reference keeps the connection alive.
    if (ctx != nullptr)
        ctx->unref();
}

DBACtx* DBACMan::get_ctx(bool system) {
    log_facility(this, L_DEBUG, "Looking for free context (system=%d)", system ? 1 : 0);
    MutexLock lock(mutex_);
    // The system branch never waits: an empty store falls back to the urgent connection, which
    // put_ctx later recognises by address.
    if (system) {
        if (system_store_.empty()) {
            log_facility(this, L_ALERT,
                         "DBACtx system store is empty, returning urgent DBACtx. Increase "
                         "db_syscount");
            return get_urgent_ctx();
        }
        DBACtx* ctx = system_store_.front();
        system_store_.pop_front();
        return ctx;
    }
    while (user_store_.empty()) pthread_cond_wait(&free_signal_, mutex_.native());
    DBACtx* ctx = user_store_.front();
    user_store_.pop_front();
    return ctx;
}

void DBACMan::put_ctx(DBACtx* ctx, bool system) {
    MutexLock lock(mutex_);
    if (ctx == nullptr)
        return;
    // The rollback runs under the pool's lock, so other borrowers and returners wait for it.
    if (ctx->in_transaction()) {
        log_facility(this, L_DEBUG, "DBACMan::put_ctx: transaction not finished, rollback it");
        try {
            ctx->rollback();
        } catch (const DBAError&) {
            // The holders return connections from their destructors: the connection goes back
            // all the same, or borrowers would wait for it for ever.
            log_facility(this, L_ERROR, "DBACMan::put_ctx: rollback failed, transaction abandoned");
            ctx->forget_transaction();
        }
    }
    log_facility(this, L_DEBUG, "Pushing back free context (system=%d)", system ? 1 : 0);
    if (system) {
        // The urgent connection handed out for an empty system store is not stored; its loan
        // reference is dropped instead.
        if (ctx == urgent_)
            put_urgent_ctx(ctx);
        else
            system_store_.push_back(ctx);
    } else {
        user_store_.push_back(ctx);
    }
    // Wakes one waiter, also after a system return; the woken borrower re-checks the user store
    // before taking anything.
    pthread_cond_signal(&free_signal_);
}

size_t DBACMan::free_count(bool system) {
    MutexLock lock(mutex_);
    return system ? system_store_.size() : user_store_.size();
}

}  // namespace WYN
