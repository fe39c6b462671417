// Start-up and ending shared by the maintenance tools.
#include "tools/common/tool_run.h"

#include <cstdio>
#include <exception>

#include "dbaccess/dba_cman.h"
#include "dbaccess/dba_ctx.h"
#include "dbaccess/dba_error.h"
#include "framework/logger.h"
#include "framework/mod_map.h"
#include "framework/wyn_config.h"

namespace WYN {

void print_usage(const char* const* lines) {
    std::printf("\n");
    for (; *lines; ++lines) std::printf("%s\n", *lines);
}

void attach_log(const std::string& log_path) {
    Logger::instance()->set_stream(7, log_path.c_str(), 1);
}

void start_pool(const std::string& config_path) {
    ModMap* registry = ModMap::instance();
    // Both live until the process ends: the registry's table and slots keep them.
    registry->set_config(new WYNConfig(config_path));
    registry->set_dbacman(new DBACMan());
}

int FailureCount::note(DBACtx* ctx, int result) {
    if (result >= 0)
        return result;
    ++failed_;
    if (ctx != nullptr && ctx->server_unreachable())
        throw DBASQLError("The database server cannot be reached: the run stops");
    return result;
}

int run_guarded(const char* module, const std::string& log_path, const std::function<int()>& work) {
    try {
        int failed = work();
        if (failed == 0)
            return 0;
        log_named(nullptr, L_ERROR, module, "%d SQL statements failed during the run", failed);
        return 1;
    } catch (const DBAError&) {
        // The error has logged itself when it was made.
    } catch (const ModMap::initException&) {
        // The registry has logged the module that failed to load.
    } catch (const std::exception& e) {
        log_named(nullptr, L_ERROR, module, "Unexpected error: %s", e.what());
    } catch (...) {
        log_named(nullptr, L_ERROR, module, "Unexpected error of unknown kind");
    }
    std::fflush(stdout);
    std::fprintf(stderr, "Failed. See %s for details\n", log_path.c_str());
    return 1;
}

std::string sql_text(DBACtx* ctx, const std::string& text) {
    return ctx->escape_string(text);
}

}  // namespace WYN
