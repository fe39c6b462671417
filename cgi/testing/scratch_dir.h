// ScratchDir (tests only): a fresh temporary directory that becomes the working directory for
// the object's lifetime (the web programs read their templates from there); removed afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace WYN {

class ScratchDir {
  public:
    ScratchDir() {
        char tmpl[] = "/tmp/wyn-cgi-XXXXXX";
        path_ = mkdtemp(tmpl);
        char cwd[4096];
        old_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
        if (chdir(path_.c_str()) != 0) {
            perror("chdir");
        }
    }
    ~ScratchDir() {
        if (chdir(old_.c_str()) != 0) {
            perror("chdir");
        }
        const std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
            perror("rm");
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes text to name inside the directory.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ + "/" + name, std::ios::binary | std::ios::trunc) << text;
    }
    bool exists(const std::string& name) const {
        return access((path_ + "/" + name).c_str(), F_OK) == 0;
    }

  private:
    std::string path_;
    std::string old_;
};

}  // namespace WYN
