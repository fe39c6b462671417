// The configuration module ("config"): one file of key=value lines read at construction and
// then only looked up.  A key may repeat; a lookup gives its first value, or an empty string for
// a missing key and an empty value alike.  It also carries a pid-file path.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "framework/mod_top.h"

namespace WYN {

class WYNConfig : public ModTop {
  public:
    // Imports the file when path is not empty; a file that cannot be read leaves it empty.
    explicit WYNConfig(const std::string& path);
    // Removes the pid file if this object wrote it.
    virtual ~WYNConfig();

    // 0, or -1 when the file cannot be opened or read.  Lines without "=" are logged and skipped.
    int import(const std::string& path);

    void get_value(const std::string& key, std::string& out) const;
    // REQUIRES: size > 0.  The first value, cut to fit, NUL-terminated.
    void copy_value(const char* key, char* buffer, int size) const;
    void get_values(const std::string& key, std::vector<std::string>& out) const;

    // An empty path sets the default "/var/run/wyn.pid".
    void set_pid_path(const std::string& path);
    const std::string& pid_path() const { return pid_path_; }
    // 0, or 22 when the file cannot be opened or written.
    int write_pid_file();
    // Removes the file this object wrote (at the path it had then); 0, or 22 when that fails.
    int remove_pid_file();

  private:
    std::string pid_path_;
    std::map<std::string, std::vector<std::string>> values_;
    bool pid_written_ = false;
    std::string written_pid_path_;
};

// The trimming of configuration lines, keys and values: leading blanks, CR and LF go; trailing
// CR and LF go, stopping at the first other character (so trailing blanks stay).
std::string trim_config_text(const std::string& text);

// Forks; the parent exits with status 0 and the child returns 0.  -1 when it cannot fork.
int daemonize();

}  // namespace WYN
