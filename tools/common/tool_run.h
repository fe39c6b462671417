// Start-up and ending shared by the maintenance tools: the usage text, the framework and
// connection pool that a tool's job runs on, the count of statements that failed during a run,
// and the guard that turns whatever escapes a run into "Failed. See <log> for details" and
// exit status 1.  A run whose statements failed still ends with "Done." but exits with 1; a
// run whose database server cannot be reached any more stops with "Failed.".
#pragma once

#include <functional>
#include <string>

namespace WYN {

class DBACtx;

// Writes an empty line and then each line of a null-terminated list to standard output.
void print_usage(const char* const* lines);

// Attaches the log file to the logger's debug stream, which then receives every line.
void attach_log(const std::string& log_path);

// Builds the registry, installs the configuration module read from config_path and the
// connection pool (which opens the connections).  Throws ModMap::initException when the pool
// cannot open its connections; the failure has been logged.
void start_pool(const std::string& config_path);

// Counts the statements of a run that reported -1, and stops the run when one failed because
// the server cannot be reached: every statement after it would fail alike, each after the
// connection's attempts and pauses.
class FailureCount {
  public:
    // Returns result, the result of a statement on ctx, unchanged.  Throws DBASQLError when it
    // failed and ctx tells that the server cannot be reached.
    int note(DBACtx* ctx, int result);
    void add(int count) { failed_ += count; }
    int failed() const { return failed_; }

  private:
    int failed_ = 0;
};

// Runs work, which returns the number of statements that failed, and gives the exit status:
// 0 when none failed; 1 when some did (logged at level 3 with module) or when an exception
// escaped work (then "Failed. See <log_path> for details" goes to standard error).
int run_guarded(const char* module, const std::string& log_path, const std::function<int()>& work);

// Text as the body of a single-quoted SQL string literal for the connection's server.
std::string sql_text(DBACtx* ctx, const std::string& text);

}  // namespace WYN
