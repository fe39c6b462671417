// Test helper: attaches a fresh scratch file to the Logger's debug stream and reads back the
// lines written since, so a test can see exactly what was logged.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/logger.h"

namespace WYN {

class LogCapture {
  public:
    LogCapture() {
        char pattern[] = "/tmp/wyn_log_XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) {
            close(fd);
        }
        path_ = pattern;
        Logger::instance()->set_stream(7, path_.c_str(), 1);
        clear();
    }
    ~LogCapture() { unlink(path_.c_str()); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& path() const { return path_; }

    // Forgets what was written so far (the "New stream" line included).
    void clear() { offset_ = read_all().size(); }

    std::string text() const { return read_all().substr(offset_); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    // The lines with prefix and time cut off ("name: message").
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            out.push_back(line.size() >= 25 ? line.substr(25) : line);
        }
        return out;
    }

  private:
    std::string read_all() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::string path_;
    size_t offset_ = 0;
};

}  // namespace WYN
