// CgiEnv: the environment table.
#include "cgi/cgi_env.h"

#include <cstring>

namespace WYN {

// Each entry is split at its first "=", so a value may hold more of them; entries without "=" are
// skipped, and a null envp gives an empty table.
CgiEnv::CgiEnv(char** envp) {
    for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq == nullptr) {
            continue;
        }
        vars_[std::string(*e, eq - *e)] = eq + 1;
    }
}

std::string CgiEnv::get(const char* name) const {
    auto it = vars_.find(name);
    return it != vars_.end() ? it->second : std::string();
}

}  // namespace WYN
