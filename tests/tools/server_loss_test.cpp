// A database server that dies while a tool runs: the tool stops at the first statement whose
// attempts could not reach the server, with "Failed. See <log> for details" and status 1,
// instead of running every remaining statement through its attempts.  Each server of this test
// is one of its own, started with scripts/servers into a scratch directory and killed by the
// pid in its pid file; the shared test servers are never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tool_process.h"

namespace WYN {
namespace testing {
namespace {

const char* script_name(Server server) {
    return server == Server::mysql ? "mariadb" : "postgres";
}

// Runs a shell command; its standard output.
std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int rc = pclose(pipe);
    if (status != nullptr)
        *status = rc;
    return out;
}

// A server of this test's own, in a scratch directory; the environment names it, so that the
// scratch databases of the test helpers are made on it.
class OwnServer {
  public:
    OwnServer(Server server, const std::string& hint) : server_(server), dir_(hint) {
        const std::string script =
            std::string(WYN_SCRIPTS_DIR) + "/servers/" + script_name(server) + ".sh";
        // PostgreSQL runs as its own account, which must reach its directory.
        chmod(dir_.path().c_str(), 0755);
        int status = 0;
        log_ = shell("bash '" + script + "' start '" + dir_.path() + "' 2>&1", &status);
        started_ = status == 0;
        if (!started_)
            return;
        // The settings file holds shell assignments; the shell reads them back one a line.
        const std::string prefix = server == Server::mysql ? "WYN_TEST_MYSQL_" : "WYN_TEST_PG_";
        std::istringstream lines(shell("set -a; . '" +
                                       dir_.file(std::string(script_name(server)) + ".env") +
                                       "'; env | grep '^" + prefix + "'"));
        for (std::string line; std::getline(lines, line);) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
        }
    }
    ~OwnServer() {
        const std::string script =
            std::string(WYN_SCRIPTS_DIR) + "/servers/" + script_name(server_) + ".sh";
        shell("bash '" + script + "' stop '" + dir_.path() + "' >/dev/null 2>&1");
    }
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;

    bool started() const { return started_; }
    const std::string& start_log() const { return log_; }

    // Ends the server at once, as a crash would: MariaDB by SIGKILL, PostgreSQL by its
    // immediate shutdown (SIGQUIT), which ends every backend without waiting.
    bool kill_now() {
        std::string pid_file = server_ == Server::mysql ? dir_.file("mariadb/pid")
                                                        : dir_.file("postgres/db/postmaster.pid");
        std::istringstream in(read_file(pid_file));
        long pid = 0;
        if (!(in >> pid) || pid <= 0)
            return false;
        return kill(static_cast<pid_t>(pid), server_ == Server::mysql ? SIGKILL : SIGQUIT) == 0;
    }

  private:
    Server server_;
    ScratchDir dir_;
    std::string log_;
    bool started_ = false;
};

class ServerLossTest : public ::testing::TestWithParam<Server> {};

TEST_P(ServerLossTest, ToolStopsAtTheFirstStatementThatCannotReachTheServer) {
    OwnServer server(GetParam(), current_test_hint());
    ASSERT_TRUE(server.started()) << server.start_log();
    const bool my = GetParam() == Server::mysql;
    BillingDb db(GetParam(), current_test_hint());
    // Two attempts, so that the reconnect between them is tried and fails.
    const std::string config = db.write_config("loss.cfg", {{"database_reconnect_count", "2"}});
    db.exec(
        "INSERT INTO discount_periods (id,start_date,end_date,is_expired) VALUES "
        "(1,1000,2000,0),(2,1000,2000,0),(3,1000,2000,0)");
    db.exec(
        "INSERT INTO periodic_service_links "
        "(id,start_date,unabon_period,unprepay_period,discount_period_id,is_deleted) VALUES "
        "(1,1000,0,0,1,0),(2,1000,0,0,2,0),(3,1000,0,0,3,0)");

    // The links' table is locked, so the tool's first select of it waits inside the server.
    AdminConnection holder(GetParam(), db.db().name());
    holder.exec(my ? "LOCK TABLES periodic_service_links WRITE"
                   : "BEGIN; LOCK TABLE periodic_service_links IN ACCESS EXCLUSIVE MODE");
    RunningTool tool("slinkaudit", {"-c", config, "-f"}, db.dir());
    AdminConnection watcher(GetParam(), my ? "" : "postgres");
    const std::string waiting =
        my ? "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
             "'SELECT id,start_date,unabon_period%'"
           : "SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE "
             "'SELECT id,start_date,unabon_period%' AND wait_event_type = 'Lock'";
    bool seen = false;
    for (int i = 0; i < 3000 && !seen; ++i) {
        seen = watcher.scalar(waiting) != "0";
        if (!seen)
            usleep(10000);
    }
    ASSERT_TRUE(seen) << "the tool never reached the locked table";
    ASSERT_TRUE(server.kill_now());

    ToolRun r = tool.finish(300);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // (PostgreSQL's client library writes the server's parting notice before it.)
    const std::string failed = "Failed. See " + db.dir() + "/tool.log for details\n";
    EXPECT_EQ(r.err.substr(r.err.size() < failed.size() ? 0 : r.err.size() - failed.size()),
              failed);
    EXPECT_EQ(r.out.find("Done."), std::string::npos) << r.out;
    EXPECT_EQ(
        count_lines(r.log, "The database server cannot be reached: the run stops", " ERROR : "), 1)
        << r.log;
    // Nothing was tried after the statement that found the server gone.
    EXPECT_EQ(count_lines(r.log, "SELECT id,start_date,unabon_period"), 1) << r.log;
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerLossTest,
                         ::testing::Values(Server::mysql, Server::postgres),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(server_type(info.param));
                         });

}  // namespace
}  // namespace testing
}  // namespace WYN
