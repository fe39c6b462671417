// ledgerport: copies the accounting application's record ids into the billing database.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dbaccess/dba_ctx_mysql.h"
#include "framework/logger.h"
#include "framework/mod_map.h"
#include "framework/standard_descriptors.h"
#include "framework/wyn_config.h"
#include "tools/common/tool_run.h"
#include "tools/ledgerport/ledgerport_job.h"

namespace {

const char* const kUsage[] = {
    "Usage:",
    "  -c     [Path to ledgerport config file, default ./ledgerport.cfg]",
    "  -u     [Path to WYN5 config file, default /kalvo/wyn5/wyn5.cfg]",
    "  -l     [Path to log file, default ./ledgerport.log]",
    "  -s     [Convert customers information, default none]",
    "  -b     [Convert bills (invoices) information, default none]",
    "  -p     [Convert payments information, default none]",
    "  -a     [Convert customers, payments and bills information]",
    "  -h     [Show usage information]",
    nullptr,
};

}  // namespace

int main(int argc, char** argv) {
    WYN::open_closed_standard_descriptors();
    std::printf("WYN5 Billing System 1C integration system database conversion tool\n");
    std::string integration_config = "ledgerport.cfg";
    std::string billing_config = "/kalvo/wyn5/wyn5.cfg";
    std::string log_path = "ledgerport.log";
    bool customers = false, bills = false, payments = false;
    int opt;
    while ((opt = getopt(argc, argv, "c:u:l:hsbpa")) != -1) {
        switch (opt) {
            case 'c':
                integration_config = optarg;
                break;
            case 'u':
                billing_config = optarg;
                break;
            case 'l':
                log_path = optarg;
                break;
            case 's':
                customers = true;
                break;
            case 'b':
                bills = true;
                break;
            case 'p':
                payments = true;
                break;
            case 'a':
                customers = bills = payments = true;
                break;
            case 'h':
                WYN::print_usage(kUsage);
                return 0;
            default:
                break;
        }
    }
    if (!customers && !bills && !payments) {
        WYN::print_usage(kUsage);
        return 0;
    }
    WYN::attach_log(log_path);
    return WYN::run_guarded("main", log_path, [&] {
        WYN::log_named(nullptr, WYN::L_INFO, "main",
                       "Initializing DB connection to the WYN database");
        // The billing file's module stays alive: the registry's table keeps naming it under
        // "config" after the integration file's module has taken the slot.
        WYN::WYNConfig* billing = new WYN::WYNConfig(billing_config);
        // The registry is made only now: its own lines come after the two steps above.
        WYN::ModMap* registry = WYN::ModMap::instance();
        registry->set_config(billing);
        WYN::billing_connection() = new WYN::DBACtx_mysql();
        // Refused as a duplicate key, but the slot now names this module, which the next
        // connection reads.
        registry->set_config(new WYN::WYNConfig(integration_config));
        WYN::log_named(nullptr, WYN::L_INFO, "main",
                       "Initializing DB connection to the IC integration system database");
        WYN::integration_connection() = new WYN::DBACtx_mysql();
        int failed = 0;
        if (customers)
            failed += WYN::ConvertCustomers();
        if (bills)
            failed += WYN::ConvertBills();
        if (payments)
            failed += WYN::ConvertPayments();
        return failed;
    });
}
