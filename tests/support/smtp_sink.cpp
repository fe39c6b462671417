// SmtpSink: the SMTP sink as a child process of a test.
#include "tests/support/smtp_sink.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#ifndef WYN_SMTPSINK_SOURCE_DIR
// Runs the Python SMTP sink as a forked child in a fresh /tmp directory and learns about each
// connection from files named conn-N plus a suffix in that directory. start() passes the
// directory, the requested port and an optional script file, then polls for the port file. The
// query methods only test for or read those files, polling every 10 ms where they wait, except for
// the probe connection accepted_before_probe() opens. The destructor stops the child and deletes
// the directory's files unless WYN_KEEP_SMTPSINK is set.
#define WYN_SMTPSINK_SOURCE_DIR ""
#endif

namespace WYN {

namespace {

// execv does no PATH search, so the interpreter must exist at exactly this path.
const char* const kPython = "/usr/bin/python3";

bool read_file(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    *out = all.str();
    return true;
}

// stat follows symlinks and accepts any file type.
bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

void sleep_ms(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// A WYN_SOURCE_DIR that is set but empty counts as unset and falls back to the build-time macro.
std::string script_path() {
    const char* source = std::getenv("WYN_SOURCE_DIR");
    std::string base = source != nullptr && *source != '\0' ? source : WYN_SMTPSINK_SOURCE_DIR;
    return base + "/sim/smtp/smtp_sink.py";
}

}  // namespace

SmtpSink::SmtpSink(std::string script, int listen_port)
    : script_(std::move(script)), listen_port_(listen_port) {}

// Unlinks only the directory's direct entries. rmdir then fails if anything else is left.
SmtpSink::~SmtpSink() {
    stop();
    if (!dir_.empty() && std::getenv("WYN_KEEP_SMTPSINK") == nullptr) {
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* entry = readdir(d)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    unlink((dir_ + "/" + name).c_str());
                }
            }
            closedir(d);
        }
        rmdir(dir_.c_str());
    }
}

// Each start() makes a new directory, so the conn-N files begin again at conn-1.
int SmtpSink::start() {
    if (pid_ > 0) {
        return 0;
    }
    char pattern[] = "/tmp/wyn_smtpsink.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        error_ = "mkdtemp: " + std::string(std::strerror(errno));
        return errno;
    }
    dir_ = pattern;
    std::string port_path = dir_ + "/port";
    std::string output_path = dir_ + "/output.log";
    std::vector<std::string> argv = {
        kPython, script_path(), "--port",      std::to_string(listen_port_),
        "--dir", dir_,          "--port-file", port_path};
    // An empty script passes no --script, leaving the sink's default behaviour.
    if (!script_.empty()) {
        std::string script_file = dir_ + "/script.json";
        std::ofstream(script_file, std::ios::binary) << script_;
        argv.insert(argv.end(), {"--script", script_file});
    }
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error_ = "fork: " + std::string(std::strerror(errno));
        return errno;
    }
    if (pid == 0) {
#ifdef __linux__
        // The sink must not outlive a test binary that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would come, so the child
        // exits at once.
        if (getppid() != parent) {
            _exit(1);
        }
#endif
        int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execv(kPython, args.data());
        _exit(127);
    }
    pid_ = pid;
    for (int waited = 0; waited < 20000; waited += 10) {
        std::string text;
        // port_ is assigned even when the value is not positive, for example 0 from a partly
        // written file. In that case the loop goes on.
        if (read_file(port_path, &text) && (port_ = std::atoi(text.c_str())) > 0) {
            return 0;
        }
        int status = 0;
        // A child that dies during startup is reaped here, and its output becomes the error text.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            read_file(output_path, &error_);
            error_ = "SMTP sink exited: " + error_;
            return ECHILD;
        }
        sleep_ms(10);
    }
    read_file(output_path, &error_);
    error_ = "SMTP sink wrote no port file: " + error_;
    stop();
    return ETIMEDOUT;
}

// Waits for the child after SIGTERM with no time limit and no SIGKILL. The result is the exit
// code, or 128 plus the signal number.
int SmtpSink::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    port_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// For example, file(3, ".done") gives <dir>/conn-3.done.
std::string SmtpSink::file(int n, const char* suffix) const {
    return dir_ + "/conn-" + std::to_string(n) + suffix;
}

// Counts the unbroken run from conn-1.done upward. If conn-1 and conn-3 have ended but conn-2 has
// not, the result is 1.
int SmtpSink::ended() const {
    int n = 0;
    while (exists(file(n + 1, ".done"))) {
        ++n;
    }
    return n;
}

// Counts the unbroken run from conn-1.bin upward, so a gap in the numbering stops the count.
int SmtpSink::accepted() const {
    int n = 0;
    while (exists(file(n + 1, ".bin"))) {
        ++n;
    }
    return n;
}

// Opens a loopback connection and reads its own local port with getsockname. It then scans
// conn-N.peer files, starting from the first connection not yet accepted, and sleeps while the
// next file is absent, up to about 20 s. The probe is the file whose text equals that port plus a
// newline. For example, with 2 accepted, scanning starts at 3; if conn-3.peer holds another port
// and conn-4.peer the probe's, the result is 3.
int SmtpSink::accepted_before_probe() const {
    // The connections accepted already came before the probe (and hold ports other than its own).
    const int first = accepted() + 1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    socklen_t length = sizeof address;
    // Any failure of socket, connect or getsockname closes the descriptor if it exists and returns
    // -1.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    // The sink numbers connections in the order it accepts them and notes each one's port.
    const std::string probe = std::to_string(ntohs(address.sin_port)) + "\n";
    int found = -1;
    for (int waited = 0, n = first; found < 0 && waited < 20000;) {
        std::string peer;
        if (!read_file(file(n, ".peer"), &peer)) {
            sleep_ms(10);
            waited += 10;
        } else if (peer == probe) {
            found = n - 1;
        } else {
            ++n;
        }
    }
    close(fd);
    return found;
}

// Returns true as soon as conn-n.held exists. A timeout_ms of 0 still checks once.
bool SmtpSink::wait_held(int n, int timeout_ms) const {
    for (int waited = 0; !exists(file(n, ".held")); waited += 10) {
        if (waited >= timeout_ms) {
            return false;
        }
        sleep_ms(10);
    }
    return true;
}

// Creates an empty conn-n.release file through a temporary stream that closes it at once. Nothing
// checks that connection n is actually held.
void SmtpSink::release(int n) const {
    std::ofstream(file(n, ".release"));
}

// The .done text must end with a newline, so a file caught mid-write is not taken as a result. The
// newline is stripped, so "reset\n" gives "reset".
std::string SmtpSink::wait_ended(int n, int timeout_ms) const {
    for (int waited = 0;; waited += 10) {
        std::string how;
        if (read_file(file(n, ".done"), &how) && !how.empty() && how.back() == '\n') {
            how.pop_back();
            return how;
        }
        if (waited >= timeout_ms) {
            return std::string();
        }
        sleep_ms(10);
    }
}

// Empty when the connection has no .bin file.
std::string SmtpSink::bytes(int n) const {
    std::string text;
    read_file(file(n, ".bin"), &text);
    return text;
}

std::string SmtpSink::subject(int n) const {
    std::string text;
    read_file(file(n, ".subject"), &text);
    return text;
}

std::string SmtpSink::body(int n) const {
    std::string text;
    read_file(file(n, ".body"), &text);
    return text;
}

}  // namespace WYN
