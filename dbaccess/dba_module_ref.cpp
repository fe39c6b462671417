// Cached DBA module getter.
#include "dbaccess/dba_module_ref.h"

#include "dbaccess/dba_error.h"
#include "framework/mod_map.h"

namespace WYN {

// The registry is asked only while nothing is cached. A null answer throws and is asked again on
// the next call; a non-null module is kept for good.
ModTop* DBAModuleRef::get() {
    if (module_ == nullptr) {
        module_ = get_dba_module();
        if (module_ == nullptr) {
            throw DBAGlukError("NULL DBA pointer...");
        }
    }
    return module_;
}

}  // namespace WYN
