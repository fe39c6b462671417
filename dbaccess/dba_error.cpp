// Database error family.
#include "dbaccess/dba_error.h"

#include "framework/logger.h"

namespace WYN {

// The constructor logs at once, so an error is on record before any handler runs; the stack dump
// follows only for non-silent errors. Copies are defaulted and do not run this body, so they never
// log again.
DBAError::DBAError(const std::string& class_name, const std::string& message, bool silent)
    : message_(message), class_name_(class_name), silent_(silent) {
    log_self();
    if (!silent_) {
        dump_backtrace();
    }
}

void DBAError::log_self() {
    if (!silent_) {
        log_named(nullptr, L_ERROR, class_name_.c_str(), "%s", message_.c_str());
    }
}

// Every subclass passes silent as false, so each one logs and dumps the stack when made.
DBASQLError::DBASQLError(const std::string& message) : DBAError("DBASQLError", message, false) {}

// The module name logged is "DBAInternalError", not the C++ type name, so log searches must use
// that name.
DBAGlukError::DBAGlukError(const std::string& message)
    : DBAError("DBAInternalError", message, false) {}

DBAStringError::DBAStringError(const std::string& message)
    : DBAError("DBAStringError", message, false) {}

}  // namespace WYN
