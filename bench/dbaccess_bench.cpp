// The database layer on the scratch MariaDB and PostgreSQL servers: SELECTs of 100,000 and
// 1,000,000 rows into a DBAResult (time, and the peak memory they add to the process), and
// 10,000 single-row INSERTs through exec_sql.  Each SELECT is followed by the server's own
// command-line client (mariadb --batch, psql -A -t) running it with its output thrown away;
// peak_ratio is the memory the result added here over the client's whole peak, time_ratio the
// select's time over the client's.  bench/dbaccess_cli.sh runs the clients on all of the work.
// Statements are logged to a scratch file, as a tool's debug log would take them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbaccess/dba_ctx_mysql.h"
#include "dbaccess/dba_ctx_pgsql.h"
#include "dbaccess/testing/scratch_db.h"
#include "framework/logger.h"
#include "framework/mod_map.h"
#include "framework/wyn_config.h"

namespace {

using WYN::testing::ScratchDatabase;
using WYN::testing::Server;

const int kTableRows = 1000000;

// A status value of this process in kB ("VmRSS", "VmHWM").
long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, strlen(key), key) == 0 && line[strlen(key)] == ':')
            return std::stol(line.substr(strlen(key) + 1));
    return 0;
}

// Starts a new high-water mark of the resident set at its current size.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The server's command-line client running query in database, its output thrown away: wall
// seconds and peak resident kB; false when it did not run or failed.
bool run_client(Server server, const std::string& database, const std::string& query,
                double& seconds, long& peak_kb) {
    WYN::testing::ServerEnv env;
    if (!WYN::testing::server_env(server, env))
        return false;
    std::vector<std::string> args;
    if (server == Server::mysql)
        args = {"mariadb", "--no-defaults", "-S",     env.socket, "-u",
                env.user,  "--batch",       database, "-e",       query};
    else
        args = {"psql",   "-X", "-q",     "-h", env.socket, "-p", env.port, "-U",
                env.user, "-d", database, "-A", "-t",       "-c", query};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 1);
        setenv(server == Server::mysql ? "MYSQL_PWD" : "PGPASSWORD", env.password.c_str(), 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    seconds = seconds_since(start);
    peak_kb = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct BenchDatabase {
    std::unique_ptr<ScratchDatabase> db;
    std::unique_ptr<WYN::WYNConfig> config;
    std::unique_ptr<WYN::DBACtx> ctx;
};

// One scratch database per server with a table of a million rows, made on first use.
BenchDatabase& bench_database(Server server) {
    static auto* databases = new std::map<Server, BenchDatabase>;
    BenchDatabase& bench = (*databases)[server];
    if (bench.ctx)
        return bench;
    bool my = server == Server::mysql;
    bench.db.reset(new ScratchDatabase(server, "bench"));
    bench.db->exec(std::string("CREATE TABLE big (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL, "
                               "amount DECIMAL(12,2) NOT NULL, note VARCHAR(40) NULL)") +
                   (my ? " ENGINE=InnoDB" : ""));
    std::string fill =
        my ? "INSERT INTO big WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
             "WHERE n < " +
                 std::to_string(kTableRows) +
                 ") SELECT n, CONCAT('subscriber ', n), n / 100, IF(n % 3 = 0, NULL, 'paid') "
                 "FROM s"
           : "INSERT INTO big SELECT n, 'subscriber ' || n, n / 100.0, CASE WHEN n % 3 = 0 "
             "THEN NULL ELSE 'paid' END FROM generate_series(1, " +
                 std::to_string(kTableRows) + ") n";
    if (my)
        bench.db->exec("SET SESSION max_recursive_iterations = 2000000");
    bench.db->exec(fill);
    bench.db->exec(std::string("CREATE TABLE ins (id ") + (my ? "INT AUTO_INCREMENT" : "SERIAL") +
                   " PRIMARY KEY, name VARCHAR(40) NOT NULL, amount INT NOT NULL)");
    char path[] = "/tmp/wyn_dba_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0)
        close(fd);
    bench.db->write_config(path);
    bench.config.reset(new WYN::WYNConfig(path));
    unlink(path);
    WYN::ModMap::instance()->set_config(bench.config.get());
    if (my)
        bench.ctx.reset(new WYN::DBACtx_mysql);
    else
        bench.ctx.reset(new WYN::DBACtx_pgsql);
    return bench;
}

void BM_SelectRows(benchmark::State& state, Server server) {
    BenchDatabase& bench = bench_database(server);
    WYN::DBACtx& ctx = *bench.ctx;
    std::string query = "SELECT id, name, amount, note FROM big ORDER BY id LIMIT " +
                        std::to_string(state.range(0));
    long peak_kb = 0;
    long client_peak_kb = 0;
    double seconds = 0;
    double client_seconds = 0;
    for (auto _ : state) {
        WYN::DBAResult result;
        long before = status_kb("VmRSS");
        reset_peak();
        auto start = std::chrono::steady_clock::now();
        if (ctx.select_rows(query, result) != 0)
            state.SkipWithError("select failed");
        seconds += seconds_since(start);
        if (static_cast<int64_t>(result.rows.size()) != state.range(0))
            state.SkipWithError("short result");
        peak_kb = std::max(peak_kb, status_kb("VmHWM") - before);
        state.PauseTiming();
        result = WYN::DBAResult();
        double run_seconds = 0;
        long run_kb = 0;
        if (!run_client(server, bench.db->name(), query, run_seconds, run_kb))
            state.SkipWithError("the server's client failed");
        client_seconds += run_seconds;
        client_peak_kb = std::max(client_peak_kb, run_kb);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] = benchmark::Counter(
        static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024.0;
    state.counters["client_peak_MB"] = static_cast<double>(client_peak_kb) / 1024.0;
    state.counters["peak_ratio"] =
        client_peak_kb > 0 ? static_cast<double>(peak_kb) / client_peak_kb : 0.0;
    state.counters["time_ratio"] = client_seconds > 0 ? seconds / client_seconds : 0.0;
}

void BM_SingleRowInserts(benchmark::State& state, Server server) {
    WYN::DBACtx& ctx = *bench_database(server).ctx;
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i, ++n) {
            WYN::DBAResult result;
            if (ctx.exec_sql("INSERT INTO ins (name, amount) VALUES ('subscriber " +
                                 std::to_string(n) + "', " + std::to_string(n % 1000) + ")",
                             result) != 0)
                state.SkipWithError("insert failed");
        }
    }
    state.counters["inserts_per_s"] =
        benchmark::Counter(10000.0, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    char log_path[] = "/tmp/wyn_dba_bench_log_XXXXXX";
    int fd = mkstemp(log_path);
    if (fd >= 0)
        close(fd);
    WYN::Logger::instance()->set_stream(7, log_path, 1);
    for (Server server : {Server::mysql, Server::postgres}) {
        WYN::testing::ServerEnv env;
        std::string name = WYN::testing::server_type(server);
        if (!WYN::testing::server_env(server, env)) {
            std::fprintf(stderr, "dbaccess_bench: no %s test server, skipped\n", name.c_str());
            continue;
        }
        benchmark::RegisterBenchmark(("SelectRows/" + name).c_str(), BM_SelectRows, server)
            ->Arg(100000)
            ->Iterations(5)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("SelectRows/" + name).c_str(), BM_SelectRows, server)
            ->Arg(1000000)
            ->Iterations(2)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("SingleRowInserts10k/" + name).c_str(), BM_SingleRowInserts,
                                     server)
            ->Iterations(2)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(log_path);
    return 0;
}
