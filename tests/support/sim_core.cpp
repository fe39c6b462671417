// SimCore: the simulated billing core as a child process of a test.
#include "tests/support/sim_core.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef WYN_SIMCORE_SOURCE_DIR
// Runs the Python billing simulator as a forked child inside a private temporary directory and
// reads what it leaves there. start() makes the directory, writes an inline JSON scenario into it,
// execs the interpreter with the ledger and port-file paths, and polls until the port file names a
// port or the child exits. stop() and the destructor end the child, and the destructor also
// deletes the directory. The ledger readers and waiters re-read the ledger file on every call and
// match lines by plain text search through has() and json_quote(), so they depend on the exact
// text the simulator writes.
#define WYN_SIMCORE_SOURCE_DIR ""
#endif

namespace WYN {

namespace {

// start() uses execv, which does no PATH search, so the interpreter must exist at exactly this
// path.
const char* const kPython = "/usr/bin/python3";

// This is the polling step of every wait loop below. Each loop adds 10 ms per pass, so its limits
// count sleep time only and leave out the time spent reading files.
void sleep_ms(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// Reads the whole file in binary mode. When the file cannot be opened it returns false and leaves
// *out untouched, so callers that start from an empty string get an empty result.
bool read_file(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

// Truncates the file and writes text. The result is the stream state after the write, taken before
// the file is closed on return.
bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Deletes depth-first. lstat does not follow symlinks, so a link to a directory is unlinked rather
// than descended into. Failures are ignored, and rmdir then leaves a directory that is not empty.
void remove_tree(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            remove_tree(path);
        } else {
            unlink(path.c_str());
        }
    }
    closedir(d);
    rmdir(dir.c_str());
}

// Runs argv with standard output and error sent to log; its exit status or -1.
int run_command(const std::vector<std::string>& argv, const std::string& log) {
    // The child appends its standard output and error to log, so both openssl commands in
    // make_tls_files share one file. execvp searches PATH, so "openssl" is found wherever it is
    // installed. 127 is the exit status when exec fails.
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // Retries only on EINTR. A child killed by a signal also yields -1, the same value as a failed
    // fork or wait.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// No child runs until start().
SimCore::SimCore(std::string scenario, Tls tls) : scenario_(std::move(scenario)), tls_(tls) {}

// stop() runs first so the child no longer writes into the directory being removed. Setting
// WYN_KEEP_SIMCORE to any value keeps ledger.jsonl, output.log and any scenario.json for
// inspection.
SimCore::~SimCore() {
    stop();
    if (!dir_.empty() && std::getenv("WYN_KEEP_SIMCORE") == nullptr)
        remove_tree(dir_);
}

// A WYN_SOURCE_DIR that is set but empty counts as unset and falls back to the build-time macro.
std::string SimCore::script_path() {
    const char* src = std::getenv("WYN_SOURCE_DIR");
    std::string base = (src != nullptr && *src != '\0') ? src : WYN_SIMCORE_SOURCE_DIR;
    return base + "/sim/core/dexo_core.py";
}

// Cuts the script path at its last slash. For example, a script at /src/sim/core/dexo_core.py and
// the name default.json give /src/sim/core/scenarios/default.json.
std::string SimCore::scenario_file(const std::string& name) {
    std::string script = script_path();
    return script.substr(0, script.rfind('/')) + "/scenarios/" + name;
}

// While a child is running, start() returns 0 and leaves the child alone.
int SimCore::start(int port) {
    if (pid_ > 0)
        return 0;
    error_.clear();
    // The directory is made once and kept across stop() and start(). A restart therefore appends
    // to the same ledger.jsonl and output.log, which lets the restart test count two listen
    // events.
    if (dir_.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/wyn_simcore.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            error_ = "mkdtemp: " + std::string(std::strerror(errno));
            return errno;
        }
        dir_ = buf.data();
    }
    ledger_path_ = dir_ + "/ledger.jsonl";
    port_path_ = dir_ + "/port";
    output_path_ = dir_ + "/output.log";
    // Leading blanks are skipped before the check. "  {}" is written to scenario.json, and any
    // other text, including an empty scenario, is passed on as a path.
    size_t first = scenario_.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && scenario_[first] == '{') {
        scenario_path_ = dir_ + "/scenario.json";
        if (!write_file(scenario_path_, scenario_)) {
            error_ = "cannot write " + scenario_path_;
            return EIO;
        }
    } else {
        scenario_path_ = scenario_;
    }
    // Removing the old port file means the poll below cannot read the port of an earlier run.
    unlink(port_path_.c_str());

    // Built before fork so the child allocates nothing between fork and exec. args points into
    // these strings, which stay alive in the child's copy of memory.
    std::vector<std::string> argv = {
        kPython,        script_path(), "--port",     std::to_string(port), "--scenario",
        scenario_path_, "--ledger",    ledger_path_, "--port-file",        port_path_};
    if (!tls_.cert.empty())
        argv.insert(argv.end(), {"--tls-cert", tls_.cert});
    if (!tls_.key.empty())
        argv.insert(argv.end(), {"--tls-key", tls_.key});
    if (!tls_.dh.empty())
        argv.insert(argv.end(), {"--tls-dh", tls_.dh});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error_ = "fork: " + std::string(std::strerror(errno));
        return errno;
    }
    if (pid == 0) {
#ifdef __linux__
        // The simulator must not outlive a test binary that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever arrive. getppid
        // then differs from parent, and the child leaves instead of running unattended.
        if (getppid() != parent)
            _exit(1);
#endif
        // Appending keeps the output of every run in one file, so output() after a restart shows
        // both runs.
        int fd = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        // Standard input comes from /dev/null so the simulator cannot read the test's own input.
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, 0);
            close(null);
        }
        execv(kPython, args.data());
        _exit(127);
    }
    (void)parent;
    // pid_ is set before polling so the timeout path can stop the child through stop().
    pid_ = pid;

    // The loop makes 2000 passes of 10 ms, about 20 s of sleeping.
    for (int waited = 0; waited < 20000; waited += 10) {
        std::string text;
        // An empty file, or text that does not parse to a positive number (atoi gives 0 for "" or
        // "x"), counts as not ready yet.
        if (read_file(port_path_, &text) && !text.empty()) {
            port_ = std::atoi(text.c_str());
            if (port_ > 0)
                return 0;
        }
        int status = 0;
        // A child that dies during startup, for example from a bad scenario, a missing script or a
        // failed exec, is reaped here. Its output is reported at once instead of after the full 20
        // s.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "simulated core exited: " + output();
            return ECHILD;
        }
        sleep_ms(10);
    }
    error_ = "simulated core wrote no port file: " + output();
    // On timeout the child is killed so it does not linger without a known port.
    stop();
    return ETIMEDOUT;
}

// Sends SIGTERM and waits up to about 10 s. If the child has not been reaped by then, it sends
// SIGKILL and waits without a limit.
int SimCore::stop() {
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t r = 0;
    for (int waited = 0; waited < 10000; waited += 10) {
        r = waitpid(pid_, &status, WNOHANG);
        // A waitpid error other than EINTR, such as ECHILD, also ends the loop early and leads to
        // SIGKILL below.
        if (r == pid_ || (r < 0 && errno != EINTR))
            break;
        sleep_ms(10);
    }
    if (r != pid_) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    port_ = 0;
    // A normal exit returns its code. Otherwise the result is 128 plus the signal number, for
    // example 143 for SIGTERM, or 128 when the status shows neither.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Empty before start(), or when the child has written nothing yet.
std::string SimCore::output() const {
    std::string text;
    read_file(output_path_, &text);
    return text;
}

// std::getline sets eof only when the final line had no newline. A half-written last line is
// therefore dropped and shows up complete on a later call. Blank lines are skipped.
std::vector<std::string> SimCore::ledger() const {
    std::vector<std::string> lines;
    std::ifstream in(ledger_path_);
    std::string line;
    while (std::getline(in, line)) {
        // A line without its newline is still being written.
        if (in.eof())
            break;
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// Relies on the ledger putting "ev" first and writing compactly. A line with "ev" elsewhere, or
// with a blank after the colon, is not returned.
std::vector<std::string> SimCore::events(const std::string& ev) const {
    std::vector<std::string> out;
    // Every ledger line starts with its event name.
    const std::string head = "{\"ev\":" + json_quote(ev);
    for (auto& line : ledger()) {
        if (line.compare(0, head.size(), head) == 0 && line.size() > head.size() &&
            (line[head.size()] == ',' || line[head.size()] == '}')) {
            out.push_back(line);
        }
    }
    return out;
}

// On each check, counts connect events minus disconnect events from index from onward and waits
// until the balance is zero. For example, connect, connect, disconnect gives 1 and keeps waiting.
// After a timeout the lines are returned anyway, so the result does not show whether the balance
// reached zero.
std::vector<std::string> SimCore::lines_once_closed(size_t from, int timeout_ms) const {
    wait_for(
        [&](const std::string&) {
            std::vector<std::string> all = ledger();
            int open = 0;
            for (size_t i = from; i < all.size(); ++i) {
                open += has(all[i], "ev", "\"connect\"") ? 1 : 0;
                open -= has(all[i], "ev", "\"disconnect\"") ? 1 : 0;
            }
            return open == 0;
        },
        timeout_ms);
    std::vector<std::string> all = ledger();
    // A from beyond the end gives an empty vector rather than an out-of-range iterator.
    if (from > all.size())
        return {};
    return std::vector<std::string>(all.begin() + static_cast<long>(from), all.end());
}

// Every line is tested before the timeout is checked, so a timeout_ms of 0 still makes one full
// pass. The result is the earliest matching line in file order.
std::string SimCore::wait_for(const std::function<bool(const std::string&)>& pred,
                              int timeout_ms) const {
    for (int waited = 0;; waited += 10) {
        for (auto& line : ledger()) {
            if (pred(line))
                return line;
        }
        if (waited >= timeout_ms)
            return std::string();
        sleep_ms(10);
    }
}

std::string SimCore::wait_for_event(const std::string& ev, const std::string& key,
                                    const std::string& json_value, int timeout_ms) const {
    return wait_for(
        [&](const std::string& line) {
            // An empty key accepts any line of the event. Otherwise json_value must be JSON text,
            // for example "false" for a boolean.
            return has(line, "ev", json_quote(ev)) && (key.empty() || has(line, key, json_value));
        },
        timeout_ms);
}

// Searches for the raw text "key":value, so it also matches inside nested objects. For key conn
// and value 1 against ..."conn":11}, the hit fails because '1' follows it, and no other hit
// exists. When json_value itself ends with a quote, brace or bracket, any hit counts.
bool SimCore::has(const std::string& line, const std::string& key, const std::string& json_value) {
    std::string needle = json_quote(key) + ":" + json_value;
    for (size_t at = line.find(needle); at != std::string::npos; at = line.find(needle, at + 1)) {
        size_t end = at + needle.size();
        // The match must be a whole value: "function":1 is not "function":17412.
        if (end >= line.size() || line[end] == ',' || line[end] == '}' || line[end] == ']') {
            return true;
        }
        if (!json_value.empty() &&
            (json_value.back() == '"' || json_value.back() == '}' || json_value.back() == ']')) {
            return true;
        }
    }
    return false;
}

// Formatted with std::to_string; for example, -5 becomes -5 and 17412 becomes 17412.
bool SimCore::has(const std::string& line, const std::string& key, long long value) {
    return has(line, key, std::to_string(value));
}

bool SimCore::has_text(const std::string& line, const std::string& key, const std::string& text) {
    return has(line, key, json_quote(text));
}

std::string SimCore::json_quote(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c >= 0x80) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// mkdir's result is ignored, so an existing dir is reused. The DH step runs first, and a failure
// of either openssl command returns EIO with its details in openssl.log. *out is filled only when
// both commands succeed. The certificate is valid for 2 days.
int SimCore::make_tls_files(const std::string& dir, Tls* out) {
    mkdir(dir.c_str(), 0700);
    Tls t{dir + "/core-cert.pem", dir + "/core-key.pem", dir + "/core-dh.pem"};
    std::string log = dir + "/openssl.log";
    if (run_command({"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                     "group:ffdhe2048", "-out", t.dh},
                    log) != 0) {
        return EIO;
    }
    if (run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", t.key,
                     "-out", t.cert, "-days", "2", "-subj", "/CN=wyn5_core"},
                    log) != 0) {
        return EIO;
    }
    if (out != nullptr)
        *out = t;
    return 0;
}

}  // namespace WYN
