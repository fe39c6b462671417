// require_servers and the test-name hint for scratch databases.
#include "dbaccess/testing/test_db.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/mod_map.h"
#include "framework/wyn_config.h"

namespace WYN {
namespace testing {

namespace {

bool under_ci() {
    const char* ci = std::getenv("CI");
    // Only the exact value "true" counts as CI.
    return ci && std::strcmp(ci, "true") == 0;
}

// FAIL and GTEST_SKIP expand to a return that fits only a void function, so each runs inside a
// lambda. require then returns false, and the caller returns too.
bool require(bool present, const std::string& what) {
    if (present)
        return true;
    std::string message = "the " + what +
                          " test server is not running (its WYN_TEST_* settings are missing); "
                          "scripts/test.sh starts it";
    if (under_ci()) {
        [&] { FAIL() << message; }();
    } else {
        [&] { GTEST_SKIP() << message; }();
    }
    return false;
}

}  // namespace

bool require_server(Server server) {
    ServerEnv env;
    return require(server_env(server, env), server == Server::mysql ? "MariaDB" : "PostgreSQL");
}

// When both servers are missing, one combined message is recorded. Otherwise && stops at the first
// missing server, so only one message is recorded.
bool require_servers() {
    ServerEnv env;
    bool mysql = server_env(Server::mysql, env);
    bool postgres = server_env(Server::postgres, env);
    if (!mysql && !postgres)
        return require(false, "MariaDB and PostgreSQL");
    return require(mysql, "MariaDB") && require(postgres, "PostgreSQL");
}

std::string current_test_hint() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test the hint is "test".
    if (!info)
        return "test";
    std::string hint = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : hint)
        if (c == '/')
            c = '_';
    return hint;
}

// Files are numbered by the count of installed modules, wyn5_0.cfg, wyn5_1.cfg and so on, so each
// call writes a fresh file. The vector is never freed, so every module outlives the tests that
// used it.
WYNConfig* install_config(const ConfigLines& lines) {
    static ScratchDir dir("config");
    static auto* installed = new std::vector<std::unique_ptr<WYNConfig>>;
    std::string path = dir.file("wyn5_" + std::to_string(installed->size()) + ".cfg");
    lines.write(path);
    installed->emplace_back(new WYNConfig(path));
    ModMap::instance()->set_config(installed->back().get());
    return installed->back().get();
}

void uninstall_config() {
    // The modules installed earlier are not freed.
    ModMap::instance()->set_config(nullptr);
}

}  // namespace testing
}  // namespace WYN
