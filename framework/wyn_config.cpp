// Configuration module: reading key=value files and the pid file.
#include "framework/wyn_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/logger.h"

namespace WYN {

namespace {

const char kDefaultPidPath[] = "/var/run/wyn.pid";

// Lines are read in pieces of at most this many bytes less one; each piece is a line.
const int kLineBuffer = 4096;

bool is_leading_space(char c) {
    return c == ' ' || c == '\r' || c == '\n';
}

bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

}  // namespace

std::string trim_config_text(const std::string& text) {
    size_t begin = 0;
    while (begin < text.size() && is_leading_space(text[begin])) {
        ++begin;
    }
    size_t end = text.size();
    while (end > begin && is_line_end(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

WYNConfig::WYNConfig(const std::string& path) : ModTop("WYN5 Config", "config") {
    if (!path.empty()) {
        import(path);
    }
    set_pid_path("");
}

WYNConfig::~WYNConfig() {
    remove_pid_file();
}

int WYNConfig::import(const std::string& path) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        int error = errno;
        log_facility(this, L_ERROR, "%s: %s", path.c_str(), strerror(error));
        return -1;
    }
    log_facility(this, L_NOTICE, "Processing config file: %s", path.c_str());
    char buffer[kLineBuffer];
    int line_number = 0;
    bool line_open = false;  // the last piece filled the buffer before its line ended
    while (fgets(buffer, sizeof buffer, file) != nullptr) {
        size_t length = strlen(buffer);
        // A line of exactly 4,095 characters leaves its line feed for the next read: that ends
        // the line and is not a line of its own.
        bool line_feed_only = line_open && strcmp(buffer, "\n") == 0;
        line_open = length == sizeof buffer - 1 && buffer[length - 1] != '\n';
        if (line_feed_only) {
            continue;
        }
        ++line_number;
        std::string line = trim_config_text(buffer);
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') {
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            log_facility(this, L_ERROR, "Import: parse error at line %d", line_number);
            continue;
        }
        std::string key = trim_config_text(line.substr(0, equals));
        values_[key].push_back(trim_config_text(line.substr(equals + 1)));
    }
    // A path that opens but cannot be read (a directory, an I/O error) is an unreadable file,
    // not an empty one.
    if (ferror(file)) {
        int error = errno;
        fclose(file);
        log_facility(this, L_ERROR, "%s: %s", path.c_str(), strerror(error));
        return -1;
    }
    fclose(file);
    return 0;
}

void WYNConfig::get_value(const std::string& key, std::string& out) const {
    auto found = values_.find(key);
    if (found == values_.end() || found->second.empty()) {
        out.clear();
    } else {
        out = found->second.front();
    }
}

void WYNConfig::copy_value(const char* key, char* buffer, int size) const {
    if (buffer == nullptr || size <= 0) {
        return;
    }
    std::string value;
    get_value(key != nullptr ? key : "", value);
    size_t length = value.size() < static_cast<size_t>(size - 1) ? value.size() : size - 1;
    memcpy(buffer, value.data(), length);
    buffer[length] = '\0';
}

void WYNConfig::get_values(const std::string& key, std::vector<std::string>& out) const {
    auto found = values_.find(key);
    if (found == values_.end()) {
        out.clear();
    } else {
        out = found->second;
    }
}

void WYNConfig::set_pid_path(const std::string& path) {
    pid_path_ = path.empty() ? kDefaultPidPath : path;
}

int WYNConfig::write_pid_file() {
    struct stat status;
    if (stat(pid_path_.c_str(), &status) == 0) {
        log_facility(this, L_NOTICE, "Pid file found: %s; Overwriting", pid_path_.c_str());
    }
    int fd = open(pid_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int error = errno;
        log_facility(this, L_ERROR, "Can't open pid file %s: %s", pid_path_.c_str(),
                     strerror(error));
        return 22;
    }
    char text[32];
    int length = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    ssize_t written = ::write(fd, text, static_cast<size_t>(length));
    if (written != length) {
        int error = written < 0 ? errno : EIO;
        log_facility(this, L_ERROR, "Can't write to pid file %s: %s", pid_path_.c_str(),
                     strerror(error));
        close(fd);
        unlink(pid_path_.c_str());
        return 22;
    }
    close(fd);
    pid_written_ = true;
    written_pid_path_ = pid_path_;
    return 0;
}

int WYNConfig::remove_pid_file() {
    if (!pid_written_) {
        return 0;
    }
    pid_written_ = false;
    // The file this object wrote, even when the path was changed since: a file at the new path
    // is not ours to remove.
    if (unlink(written_pid_path_.c_str()) != 0) {
        int error = errno;
        log_facility(this, L_ERROR, "Can't unlink pid file %s: %s", written_pid_path_.c_str(),
                     strerror(error));
        return 22;
    }
    return 0;
}

int daemonize() {
    pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child > 0) {
        _exit(0);
    }
    return 0;
}

}  // namespace WYN
