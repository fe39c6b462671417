// slinkaudit: recomputes the unabon and unprepay periods of the periodic service links.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "framework/logger.h"
#include "framework/standard_descriptors.h"
#include "tools/common/tool_run.h"
#include "tools/slinkaudit/slinkaudit_job.h"

namespace {

// Null-terminated, because print_usage stops at the first null entry.
const char* const kUsage[] = {
    "Usage:",
    "  -c     [Path to WYN5 config file, default /kalvo/wyn5/wyn5.cfg]",
    "  -l     [Path to log file, default ./slinkaudit.log]",
    "  -f     [Force fix]",
    "  -a     [Recalc abon for created slinks]",
    "  -p     [Recalc prepaid for created slinks]",
    "  -h     [Show usage information]",
    nullptr,
};

}  // namespace

int main(int argc, char** argv) {
    WYN::open_closed_standard_descriptors();
    std::printf("WYN5 Billing System periodic_service_links table check utility\n");
    std::string config_path = "/kalvo/wyn5/wyn5.cfg";
    std::string log_path = "slinkaudit.log";
    bool fix = false, recalc_abon = false, recalc_prepaid = false;
    int opt;
    // c and l take values. Unknown options fall to default and are ignored.
    while ((opt = getopt(argc, argv, "c:l:faph")) != -1) {
        switch (opt) {
            case 'c':
                config_path = optarg;
                break;
            case 'l':
                log_path = optarg;
                break;
            case 'f':
                fix = true;
                break;
            case 'a':
                recalc_abon = true;
                break;
            case 'p':
                recalc_prepaid = true;
                break;
            case 'h':
                WYN::print_usage(kUsage);
                return 0;
            default:
                break;
        }
    }
    // The log is attached before the -f check, so even a usage-only run opens it.
    WYN::attach_log(log_path);
    // -f is required for any work. -a or -p without -f only shows the usage and exits with 0.
    if (!fix) {
        WYN::print_usage(kUsage);
        return 0;
    }
    // The pool is started inside the guard, so a failure to open the connections ends with
    // "Failed." and status 1.
    return WYN::run_guarded("SlinkAudit", log_path, [&] {
        WYN::start_pool(config_path);
        WYN::SlinkAuditImpl job;
        std::printf("Processing.. See %s for details\n", log_path.c_str());
        std::fflush(stdout);
        // The start time is logged as whole seconds from time().
        WYN::log_named(nullptr, WYN::L_INFO, "SlinkAudit", "Started at %d",
                       static_cast<int>(std::time(nullptr)));
        int failed = job.run(recalc_abon, recalc_prepaid);
        WYN::log_named(nullptr, WYN::L_INFO, "SlinkAudit", "Done.");
        // Printed even when statements failed. The returned count then gives exit status 1.
        std::printf("Done.\n");
        return failed;
    });
}
