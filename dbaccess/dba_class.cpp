// SQL through the connection of a DBAClass.
#include "dbaccess/dba_class.h"

namespace WYN {

// Each call forwards to the connection get_ctx returns, so a missing connection throws DBAError
// before any SQL runs.
int DBAClass::select(const std::string& query, DBAResult& result) {
    return get_ctx()->select_rows(query, result);
}

DBAClass::~DBAClass() = default;

bool DBAClass::in_transaction() {
    return get_ctx()->in_transaction();
}

void DBAClass::begin() {
    get_ctx()->begin();
}

void DBAClass::commit() {
    get_ctx()->commit();
}

void DBAClass::rollback() {
    get_ctx()->rollback();
}

// Like select, but through exec_sql; both give 0, or -1 after a logged back-end failure.
int DBAClass::exec(const std::string& query, DBAResult& result) {
    return get_ctx()->exec_sql(query, result);
}

}  // namespace WYN
