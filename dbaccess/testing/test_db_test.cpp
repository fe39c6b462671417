// The scratch-database helper against the real test servers: a database of its own per test,
// scripts of several statements, NULL against empty text, configuration files, and the drop.
#include "dbaccess/testing/test_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace WYN {
namespace testing {
namespace {

// Each test runs once per server.
class ScratchDatabaseTest : public ::testing::TestWithParam<Server> {
  protected:
    // The result is not needed: a skip, or a fatal failure under CI, recorded in SetUp keeps
    // GoogleTest from running the test body.
    void SetUp() override { require_server(GetParam()); }
};

TEST_P(ScratchDatabaseTest, CreatesRunsScriptsAndDropsItsDatabase) {
    std::string name;
    {
        ScratchDatabase db(GetParam(), current_test_hint());
        name = db.name();
        // The suite name "Servers/ScratchDatabaseTest" becomes "servers_scratchdatabasetest" once
        // the '/' is replaced and the hint is lowered.
        EXPECT_EQ(0u, name.find("wyn_servers_scratchdatabasetest_"));
        EXPECT_LE(name.size(), 60u);
        // A single string holding three statements exercises the script path on both servers.
        db.exec(
            "CREATE TABLE t (id INT, v VARCHAR(20)); INSERT INTO t VALUES (1, NULL);"
            "INSERT INTO t VALUES (2, '')");
        Rows rows = db.query("SELECT id, v FROM t ORDER BY id");
        // NULL reads as the default "\N", while the empty string stays "".
        EXPECT_EQ((Rows{{"1", "\\N"}, {"2", ""}}), rows);
        EXPECT_EQ("2", db.scalar("SELECT COUNT(*) FROM t"));
        EXPECT_THROW(db.exec("SELEC nonsense"), std::runtime_error);
    }
    // A fresh connection without a database, since the scratch database should be gone.
    AdminConnection admin(GetParam());
    std::string probe = GetParam() == Server::mysql
                            ? "SELECT COUNT(*) FROM information_schema.schemata WHERE "
                              "schema_name = '" +
                                  name + "'"
                            : "SELECT COUNT(*) FROM pg_database WHERE datname = '" + name + "'";
    // COUNT comes back as text, so an absent database reads "0".
    EXPECT_EQ("0", admin.scalar(probe));
}

TEST_P(ScratchDatabaseTest, ConfigurationReachesTheDatabaseByEitherTransport) {
    ScratchDatabase db(GetParam(), current_test_hint());
    ServerEnv env;
    ASSERT_TRUE(server_env(GetParam(), env));
    ScratchDir dir(current_test_hint());

    // database_port=1 replaces the TCP port, and dbcount is added as a new key.
    ConfigLines tcp = db.config(Transport::tcp, {{"dbcount", "4"}, {"database_port", "1"}});
    EXPECT_EQ(server_type(GetParam()), tcp.get("database_type"));
    EXPECT_EQ(db.name(), tcp.get("database"));
    EXPECT_EQ(env.password, tcp.get("database_password"));
    EXPECT_EQ("127.0.0.1", tcp.get("database_host"));
    EXPECT_EQ("1", tcp.get("database_port"));  // overrides replace
    EXPECT_EQ("4", tcp.get("dbcount"));        // and add

    // The defaults give the socket transport, and the written file must equal config().text()
    // exactly.
    std::string path = db.write_config(dir.file("wyn5.cfg"));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(db.config().text(), text.str());
    EXPECT_NE(std::string::npos, text.str().find("database_login=" + env.user + "\n"));
    if (GetParam() == Server::mysql)
        EXPECT_NE(std::string::npos, text.str().find("database_sock_path=" + env.socket + "\n"));
    else
        EXPECT_NE(std::string::npos, text.str().find("database_host=" + env.socket + "\n"));
}

// The name generator gives the instances the suffixes "mysql" and "postgres".
INSTANTIATE_TEST_SUITE_P(Servers, ScratchDatabaseTest,
                         ::testing::Values(Server::mysql, Server::postgres),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(server_type(info.param));
                         });

}  // namespace
}  // namespace testing
}  // namespace WYN
