// CaptureOutput (tests only): redirects standard output and standard error of this process
// into temporary files for its lifetime, so a test can read what a page or command wrote.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace WYN {

class CaptureOutput {
  public:
    CaptureOutput()
        : out_(redirect(stdout, 1, saved_out_)), err_(redirect(stderr, 2, saved_err_)) {}
    ~CaptureOutput() { finish(); }
    CaptureOutput(const CaptureOutput&) = delete;
    CaptureOutput& operator=(const CaptureOutput&) = delete;

    // Ends the capture (once) and keeps what was written.
    void finish() {
        if (out_ == nullptr) {
            return;
        }
        stdout_text_ = restore(stdout, 1, saved_out_, out_);
        stderr_text_ = restore(stderr, 2, saved_err_, err_);
        out_ = err_ = nullptr;
    }
    const std::string& out() {
        finish();
        return stdout_text_;
    }
    const std::string& err() {
        finish();
        return stderr_text_;
    }

  private:
    static FILE* redirect(FILE* stream, int fd, int& saved) {
        fflush(stream);
        saved = dup(fd);
        FILE* file = tmpfile();
        dup2(fileno(file), fd);
        return file;
    }
    static std::string restore(FILE* stream, int fd, int saved, FILE* file) {
        fflush(stream);
        dup2(saved, fd);
        close(saved);
        std::string text;
        rewind(file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file)) > 0) {
            text.append(buf, n);
        }
        fclose(file);
        return text;
    }

    int saved_out_ = -1;
    int saved_err_ = -1;
    FILE* out_;
    FILE* err_;
    std::string stdout_text_;
    std::string stderr_text_;
};

}  // namespace WYN
