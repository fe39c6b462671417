// A CGI program run once, its output collected through temporary files.
#include "tests/support/cgi_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace WYN {

namespace {

std::string read_all(FILE* file) {
    std::string text;
    rewind(file);
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file)) > 0) {
        text.append(buf, n);
    }
    return text;
}

}  // namespace

CgiResult run_cgi(const std::string& program, const std::map<std::string, std::string>& env,
                  const std::string& body, const std::string& workdir, unsigned alarm_seconds,
                  bool input_closed) {
    CgiResult result;
    FILE* in = tmpfile();
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    if (in == nullptr || out == nullptr || err == nullptr) {
        result.err = "run_cgi: no temporary file";
        return result;
    }
    // The body is written, flushed and rewound so that the child, which shares this descriptor's
    // offset after dup2, reads it from the start; an empty body gives end of input at once.
    fwrite(body.data(), 1, body.size(), in);
    fflush(in);
    rewind(in);

    std::map<std::string, std::string> vars = env;
    // emplace keeps an existing key, so a PATH or sanitizer setting given in env wins over the
    // inherited one.
    for (const char* inherited : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = getenv(inherited)) {
            vars.emplace(inherited, v);
        }
    }
    std::vector<std::string> strings;
    for (const auto& v : vars) {
        strings.push_back(v.first + "=" + v.second);
    }
    std::vector<char*> envp;
    // envp points into strings, which must not grow or change until execve has run.
    for (std::string& s : strings) {
        envp.push_back(&s[0]);
    }
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {&path[0], nullptr};

    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        result.err = "run_cgi: fork failed";
        return result;
    }
    if (pid == 0) {
        if (input_closed) {
            close(0);
        } else {
            dup2(fileno(in), 0);
        }
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        // A failed chdir shows as status 126, a failed execve as 127.
        if (chdir(workdir.c_str()) != 0) {
            _exit(126);
        }
        alarm(alarm_seconds);  // a program that hangs ends (status -1) instead of the test run
        execve(path.c_str(), argv, envp.data());
        _exit(127);
    }
    int wstatus = 0;
    // Retries when a signal interrupts the wait, so wstatus always comes from the child.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, such as the SIGALRM set above, gives -1.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // read_all rewinds first, because the child's writes left the shared offset at the end of each
    // file.
    result.out = read_all(out);
    result.err = read_all(err);
    fclose(in);
    fclose(out);
    fclose(err);
    return result;
}

}  // namespace WYN
