// Connection holders over the registry's pool.
#include "dbaccess/dba_holders.h"

#include "dbaccess/dba_cman.h"
#include "dbaccess/dba_error.h"
#include "framework/logger.h"
#include "framework/mod_map.h"

namespace WYN {

namespace {

// Shared by every pool holder's constructor. With no pool in the registry it logs at CRIT under
// the holder's facility, then throws, so the holder is never built and its destructor never runs.
DBACMan* pool_or_throw(LogFacility* holder) {
    DBACMan* pool = get_dbacman();
    if (pool == nullptr) {
        log_facility(holder, L_CRIT, "Unable to build DB connection");
        throw DBASQLError("Unable to get DB context");
    }
    return pool;
}

// The pool that takes a connection back, or null (logged; the caller releases it itself).
DBACMan* pool_for_release(LogFacility* holder) {
    DBACMan* pool = get_dbacman();
    if (pool == nullptr)
        log_facility(holder, L_CRIT, "Unable to release DB connection");
    return pool;
}

}  // namespace

// Throws rather than returning null; held_ctx is the call that does not throw.
DBACtx* DBACtxHolder::get_ctx() const {
    if (ctx_ == nullptr)
        throw DBASQLError("No DB context found");
    return ctx_;
}

DBAUrgent::DBAUrgent() : LogFacility("DBC") {
    ctx_ = pool_or_throw(this)->get_urgent_ctx();
}

// If the pool left the registry after construction, the reference is released with unref directly,
// so it is not leaked; a null ctx is skipped.
DBAUrgent::~DBAUrgent() {
    if (DBACMan* pool = pool_for_release(this))
        pool->put_urgent_ctx(ctx_);
    else if (ctx_ != nullptr)
        ctx_->unref();
}

DBACoreTrans::DBACoreTrans() : LogFacility("DBC") {
    // true asks for a system connection and matches put_ctx(ctx_, true) in the destructor; both
    // calls must use the same flag.
    ctx_ = pool_or_throw(this)->get_ctx(true);
}

DBACoreTrans::~DBACoreTrans() {
    if (DBACMan* pool = pool_for_release(this))
        pool->put_ctx(ctx_, true);
    else if (ctx_ != nullptr)
        ctx_->unref();
}

DBASimple::DBASimple() : LogFacility("DBC") {
    // false asks for a user connection, given back with the same flag.
    ctx_ = pool_or_throw(this)->get_ctx(false);
}

DBASimple::~DBASimple() {
    if (DBACMan* pool = pool_for_release(this))
        pool->put_ctx(ctx_, false);
    else if (ctx_ != nullptr)
        ctx_->unref();
}

// Only the parent's pointer is copied: nothing is taken from the pool here, and the defaulted
// destructor gives nothing back. A parent holding no connection is refused with the same message
// as a missing pool.
DBAChild::DBAChild(const DBACtxHolder& parent) : DBACtxHolder(parent), LogFacility("DBC") {
    if (ctx_ == nullptr) {
        log_facility(this, L_CRIT, "Unable to build DB without context");
        throw DBASQLError("Unable to get DB context");
    }
}

DBAChild::DBAChild(DBACtx* ctx) : DBACtxHolder(ctx), LogFacility("DBC") {
    if (ctx_ == nullptr) {
        log_facility(this, L_CRIT, "Unable to build DB without context");
        throw DBASQLError("Unable to get DB context");
    }
}

DBAChild::~DBAChild() = default;

}  // namespace WYN
