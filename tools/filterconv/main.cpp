// filterconv: converts the firewall-rule table into its newer layout.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "framework/standard_descriptors.h"
#include "tools/common/tool_run.h"
#include "tools/filterconv/filterconv_job.h"

namespace {

// Null-terminated, because print_usage stops at the first null entry.
const char* const kUsage[] = {
    "Usage:",
    "  -f     [Process fwrules conversion, if not set - show usage info]",
    "  -c     [Path to WYN5 config file, default /kalvo/wyn5/wyn5.cfg]",
    "  -l     [Path to log file, default ./filterconv.log]",
    "  -h     [Show usage information]",
    nullptr,
};

}  // namespace

int main(int argc, char** argv) {
    WYN::open_closed_standard_descriptors();
    std::printf("WYN5 Billing System firewall rules conversion tool\n");
    std::string config_path = "/kalvo/wyn5/wyn5.cfg";
    std::string log_path = "filterconv.log";
    bool convert = false;
    int opt;
    // c and l take a value. Unknown options fall to default and are ignored.
    while ((opt = getopt(argc, argv, "c:l:fh")) != -1) {
        switch (opt) {
            case 'c':
                config_path = optarg;
                break;
            case 'l':
                log_path = optarg;
                break;
            case 'f':
                convert = true;
                break;
            case 'h':
                WYN::print_usage(kUsage);
                return 0;
            default:
                break;
        }
    }
    // The log is attached before the -f check, so a run without -f also opens it.
    WYN::attach_log(log_path);
    // Without -f the tool only shows the usage and exits with 0.
    if (!convert) {
        WYN::print_usage(kUsage);
        return 0;
    }
    // The pool is started inside the guarded work. A failure to open the connections therefore
    // ends as "Failed." with status 1.
    return WYN::run_guarded("FilterConv", log_path, [&] {
        WYN::start_pool(config_path);
        WYN::FilterConvImpl job;
        std::printf("Processing.. See %s for details\n", log_path.c_str());
        std::fflush(stdout);
        int failed = job.run();
        // Printed even when some statements failed. The returned count then makes run_guarded give
        // status 1.
        std::printf("Done. Restart the wyn5_core process to apply changes!\n");
        return failed;
    });
}
