// Process tests of the maintenance tools: a scratch billing database with the sample schema on
// one of the test servers, a scratch directory holding its configuration file and the tool's
// log, and a runner that starts build/bin/<tool> there and collects its output and exit status.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "dbaccess/testing/scratch_db.h"
#include "dbaccess/testing/test_db.h"

namespace WYN {
namespace testing {

struct ToolRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
    std::string log;  // the log file, when the tool was given one through -l
};

// Runs the tool from the build's bin directory with args, in dir (its working directory).
// When log_name is not empty, "-l dir/log_name" is added and the log read back afterwards.
// A tool still running after limit_seconds (0: no limit) is killed (status 128 + 9).
ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args,
                 const std::string& dir, const std::string& log_name = "tool.log",
                 int limit_seconds = 0);

// The same in two steps, for tests that act while the tool runs.
class RunningTool {
  public:
    RunningTool(const std::string& tool, const std::vector<std::string>& args,
                const std::string& dir, const std::string& log_name = "tool.log");
    // Waits for the end (killing the tool after limit_seconds unless 0) and collects.
    ToolRun finish(int limit_seconds = 0);

  private:
    std::string out_path_, err_path_, log_path_;
    pid_t pid_ = -1;
};

std::string read_file(const std::string& path);
// Path of a file of the sample billing schema (sim/schema).
std::string schema_file(const std::string& name);
// Number of lines of text that contain needle and begin with prefix (a log level's prefix).
int count_lines(const std::string& text, const std::string& needle, const std::string& prefix = "");

// A scratch billing database with the schema loaded and a core configuration file in a
// scratch directory.  Failed statements are retried once without pause, so that failing runs
// end quickly; the pool opens its smallest number of connections.
class BillingDb {
  public:
    BillingDb(Server server, const std::string& hint);

    ScratchDatabase& db() { return db_; }
    const std::string& dir() const { return dir_.path(); }
    // The configuration file that reaches the database.
    const std::string& config() const { return config_; }
    // Writes another configuration file with the overrides and returns its path.
    std::string write_config(const std::string& name, const ConfigLines& overrides);

    void exec(const std::string& sql) { db_.exec(sql); }
    Rows query(const std::string& sql) { return db_.query(sql, ""); }
    std::string scalar(const std::string& sql) { return db_.scalar(sql); }

    static ConfigLines quick_settings();

  private:
    ScratchDatabase db_;
    ScratchDir dir_;
    std::string config_;
};

}  // namespace testing
}  // namespace WYN
