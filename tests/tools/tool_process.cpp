// Running the maintenance tools as processes against scratch billing databases.
#include "tests/tools/tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace WYN {
namespace testing {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string schema_file(const std::string& name) {
    return std::string(WYN_SCHEMA_DIR) + "/" + name;
}

// An empty prefix matches every line, because comparing zero characters returns 0; lines are split
// at '\n'.
int count_lines(const std::string& text, const std::string& needle, const std::string& prefix) {
    int count = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0 && line.find(needle) != std::string::npos)
            ++count;
    return count;
}

RunningTool::RunningTool(const std::string& tool, const std::vector<std::string>& args,
                         const std::string& dir, const std::string& log_name) {
    std::string program = std::string(WYN_TOOL_BIN_DIR) + "/" + tool;
    std::vector<std::string> argv_text{program};
    // The -l option goes before the caller's arguments.
    if (!log_name.empty()) {
        log_path_ = dir + "/" + log_name;
        argv_text.push_back("-l");
        argv_text.push_back(log_path_);
    }
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into argv_text, which must stay alive and unchanged until execv; in the
    // child, both are copies made by fork.
    for (auto& a : argv_text) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    out_path_ = dir + "/stdout." + tool;
    err_path_ = dir + "/stderr." + tool;

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The output files are opened before chdir, so a relative dir is resolved from the test's
        // working directory.
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        // Status 126 means the redirection or the chdir failed; 127 means execv returned. Both
        // reach the test through finish().
        if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0)
            _exit(126);
        // Standard input is /dev/null, so a tool that reads input gets end of file instead of
        // waiting.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
}

ToolRun RunningTool::finish(int limit_seconds) {
    int status = 0;
    // With no limit, waitpid blocks and the first call returns the child; with a limit, it polls
    // every 10 ms and counts the sleeps, so a limit of 2 kills the tool after about 200 polls.
    for (long waited_ms = 0;; waited_ms += 10) {
        pid_t done = waitpid(pid_, &status, limit_seconds > 0 ? WNOHANG : 0);
        if (done == pid_)
            break;
        if (done < 0)
            throw std::runtime_error("waitpid failed");
        if (waited_ms >= limit_seconds * 1000L) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(10000);
    }
    ToolRun run;
    // A tool killed by SIGKILL reports 128 + 9 = 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_file(out_path_);
    run.err = read_file(err_path_);
    // The log is read only when -l was passed; otherwise run.log stays empty.
    if (!log_path_.empty())
        run.log = read_file(log_path_);
    return run;
}

ToolRun run_tool(const std::string& tool, const std::vector<std::string>& args,
                 const std::string& dir, const std::string& log_name, int limit_seconds) {
    return RunningTool(tool, args, dir, log_name).finish(limit_seconds);
}

ConfigLines BillingDb::quick_settings() {
    return ConfigLines{{"database_reconnect_count", "1"},
                       {"database_reconnect_sleep", "0"},
                       {"dbcount", "4"},
                       {"dbcount_sys", "4"}};
}

BillingDb::BillingDb(Server server, const std::string& hint) : db_(server, hint), dir_(hint) {
    // The schema file is chosen by server, and the main configuration is written once, with
    // quick_settings, into the scratch directory.
    db_.exec_file(schema_file(server == Server::mysql ? "mysql.sql" : "postgres.sql"));
    config_ = db_.write_config(dir_.file("wyn5.cfg"), Transport::socket, quick_settings());
}

std::string BillingDb::write_config(const std::string& name, const ConfigLines& overrides) {
    ConfigLines lines = quick_settings();
    // The caller's overrides are applied after quick_settings.
    for (const auto& line : overrides.lines()) lines.set(line.first, line.second);
    return db_.write_config(dir_.file(name), Transport::socket, lines);
}

}  // namespace testing
}  // namespace WYN
