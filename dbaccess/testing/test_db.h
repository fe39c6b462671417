// GoogleTest side of the scratch databases: tests that need the MariaDB and PostgreSQL test
// servers call require_servers() (or WYN_REQUIRE_SERVERS() in a test body) first.  Without the
// servers' settings in the environment the test is skipped, or, under CI=true, fails.
#pragma once

#include <ostream>
#include <string>

#include "dbaccess/testing/scratch_db.h"

namespace WYN {

class WYNConfig;

namespace testing {

// True when the settings of both servers are in the environment.  Otherwise records a skip (a
// fatal failure under CI=true) in the running test and returns false.  Called from SetUp, it
// keeps the test body from running.
bool require_servers();
// The same for one server.
bool require_server(Server server);

// "Suite_Test" of the running test (with a parameterised test's "/" made "_"), for names of
// scratch databases and directories.
std::string current_test_hint();

// Writes lines to a fresh file and installs a configuration module read from it in the module
// registry, in place of the one there.  Modules stay alive to the end of the process.
WYNConfig* install_config(const ConfigLines& lines);
// Empties the registry's configuration slot.
void uninstall_config();

// Shows a server parameter by its database_type in test names and messages.
inline void PrintTo(Server server, std::ostream* out) {
    *out << server_type(server);
}

}  // namespace testing
}  // namespace WYN

// In a test body: returns from it unless both servers are there.
#define WYN_REQUIRE_SERVERS()                   \
    do {                                        \
        if (!::WYN::testing::require_servers()) \
            return;                             \
    } while (0)
