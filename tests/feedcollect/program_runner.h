// Runs build/bin/feedcollect as a child process with a scratch directory for its configuration,
// source and log files, and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace feedtest {

struct RunResult {
    int status = -1;  // exit status, or -1 when killed
    std::string out;  // standard output
    std::string err;  // standard error
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class Scratch {
  public:
    Scratch() {
        char pattern[] = "/tmp/wyn_feedcollect_XXXXXX";
        const char* dir = mkdtemp(pattern);
        dir_ = dir != nullptr ? dir : "/tmp";
    }
    ~Scratch() {
        if (std::getenv("WYN_KEEP_SCRATCH") == nullptr) {
            std::system(("rm -rf '" + dir_ + "'").c_str());
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// As the stdin_path of run_program: the program starts with standard input closed.
inline const char kClosedInput[] = "<&-";

// Runs the program with args; kills it after timeout_seconds.  The local zone is UTC.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const Scratch& scratch, const std::string& stdin_path = "",
                             int timeout_seconds = 300) {
    RunResult result;
    const std::string out_path = scratch.path("stdout"), err_path = scratch.path("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (stdin_path == kClosedInput) {
            close(0);
        } else {
            const int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
            dup2(in, 0);
        }
        dup2(out, 1);
        dup2(err, 2);
        setenv("TZ", "UTC", 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    for (int waited = 0;; waited += 10) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (waited >= timeout_seconds * 1000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// Lines of a log text with the level prefix and time cut off, each with its 9-character
// prefix kept apart: {prefix, message}.
inline std::vector<std::pair<std::string, std::string>> log_lines(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 25)
            continue;
        out.emplace_back(line.substr(0, 9), line.substr(25));
    }
    return out;
}

inline int count_message(const std::string& text, const std::string& message,
                         const std::string& prefix = "") {
    int n = 0;
    for (const auto& [p, m] : log_lines(text)) {
        if (m == message && (prefix.empty() || p == prefix))
            ++n;
    }
    return n;
}

}  // namespace feedtest
