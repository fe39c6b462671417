// billaudit: finds and marks the invoice entries whose tax was computed from a gross sum.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "framework/logger.h"
#include "framework/standard_descriptors.h"
#include "tools/billaudit/billaudit_job.h"
#include "tools/common/tool_run.h"

namespace {

const char* const kUsage[] = {
    "Usage:",
    "  -f     [Fix invoices tables, default show usage]",
    "  -c     [Path to WYN5 config file, default /kalvo/wyn5/wyn5.cfg]",
    "  -l     [Path to log file, default ./billaudit.log]",
    "  -s     [Unix timestamp of start time, default is WYN-5.2.1-005 release date (04.12.2007)]",
    "  -e     [Unix timestamp of end time, default is current time]",
    "  -r     [Value added tax rate, default is 0.18]",
    "  -h     [Show usage information]",
    nullptr,
};

}  // namespace

int main(int argc, char** argv) {
    WYN::open_closed_standard_descriptors();
    // End defaults to the current time, taken before option parsing so that -e can replace it.
    int end = static_cast<int>(std::time(nullptr));
    std::printf("WYN5 Billing System invoice tables check utility\n");
    std::string config_path = "/kalvo/wyn5/wyn5.cfg";
    std::string log_path = "billaudit.log";
    int start = 1196715600;
    double rate = 0.18;
    bool fix = false;
    int opt;
    // The options c, l, s, e and r take a value; an unknown option falls to the default branch and
    // is otherwise ignored, and a non-numeric -s or -e value becomes 0 under atoi.
    while ((opt = getopt(argc, argv, "c:l:s:e:r:fh")) != -1) {
        switch (opt) {
            case 'c':
                config_path = optarg;
                break;
            case 'l':
                log_path = optarg;
                break;
            case 's':
                start = std::atoi(optarg);
                break;
            case 'e':
                end = std::atoi(optarg);
                break;
            case 'r':
                rate = std::atof(optarg);
                break;
            case 'f':
                fix = true;
                break;
            case 'h':
                // -h returns before attach_log, so it opens no log file.
                WYN::print_usage(kUsage);
                return 0;
            default:
                break;
        }
    }
    // The log is attached before the -f check, so a run without -f that only prints usage still
    // opens it.
    WYN::attach_log(log_path);
    if (!fix) {
        WYN::print_usage(kUsage);
        return 0;
    }
    // The lambda returns the number of failed statements from job.run; run_guarded turns that into
    // the exit status.
    return WYN::run_guarded("BillAudit", log_path, [&] {
        WYN::start_pool(config_path);
        WYN::BillAuditImpl job;
        std::printf("Processing.. See %s for details\n", log_path.c_str());
        // The flush puts the "Processing" line on stdout before the job starts, even when stdout
        // is a file, as it is in the process tests.
        std::fflush(stdout);
        WYN::log_named(nullptr, WYN::L_INFO, "BillAudit", "Conversion started at %d",
                       static_cast<int>(std::time(nullptr)));
        int failed = job.run(start, end, rate);
        WYN::log_named(nullptr, WYN::L_INFO, "BillAudit", "Done.");
        std::printf("Done.\n");
        return failed;
    });
}
