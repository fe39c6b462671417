// Connection holders take a connection when built and give it back when destroyed: DBAUrgent
// shares the pool's urgent connection, DBACoreTrans borrows a system one, DBASimple a user one
// (waiting for it); DBAChild borrows its parent's and must not outlive it.  The pool holders
// cannot be copied, since a copy would give the connection back twice.
#pragma once

#include "dbaccess/dba_ctx.h"
#include "framework/log_facility.h"

namespace WYN {

class DBACtxHolder {
  public:
    DBACtxHolder() = default;
    explicit DBACtxHolder(DBACtx* ctx) : ctx_(ctx) {}
    DBACtxHolder(const DBACtxHolder& other) = default;
    DBACtxHolder& operator=(DBACtx* ctx) {
        ctx_ = ctx;
        return *this;
    }

    // The held connection; throws DBASQLError "No DB context found" when there is none.
    DBACtx* get_ctx() const;
    // The held connection or null.
    DBACtx* held_ctx() const { return ctx_; }

  protected:
    DBACtx* ctx_ = nullptr;
};

class DBAUrgent : public DBACtxHolder, public LogFacility {
  public:
    DBAUrgent();
    virtual ~DBAUrgent();
    DBAUrgent(const DBAUrgent&) = delete;
    DBAUrgent& operator=(const DBAUrgent&) = delete;
};

class DBACoreTrans : public DBACtxHolder, public LogFacility {
  public:
    DBACoreTrans();
    virtual ~DBACoreTrans();
    DBACoreTrans(const DBACoreTrans&) = delete;
    DBACoreTrans& operator=(const DBACoreTrans&) = delete;
};

class DBASimple : public DBACtxHolder, public LogFacility {
  public:
    DBASimple();
    virtual ~DBASimple();
    DBASimple(const DBASimple&) = delete;
    DBASimple& operator=(const DBASimple&) = delete;
};

class DBAChild : public DBACtxHolder, public LogFacility {
  public:
    explicit DBAChild(const DBACtxHolder& parent);
    explicit DBAChild(DBACtx* ctx);
    virtual ~DBAChild();
};

}  // namespace WYN
