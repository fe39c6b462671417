// CaseAlarm: a bound of its own for one case of a test table. A case still running when it
// runs out ends the test binary with a line naming the case, so that a wait that never ends
// fails at once and says where, instead of hanging until the test runner's timeout.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace WYN {

class CaseAlarm {
  public:
    CaseAlarm(const std::string& name, unsigned seconds) {
        std::snprintf(text(), kSize, "case \"%s\" did not end within %u s\n", name.c_str(),
                      seconds);
        // Standard error as it is now: the case may capture it when the alarm rings.
        out() = dup(2);
        signal(SIGALRM, &CaseAlarm::ring);
        alarm(seconds);
    }
    ~CaseAlarm() {
        alarm(0);
        signal(SIGALRM, SIG_DFL);
        close(out());
    }
    CaseAlarm(const CaseAlarm&) = delete;
    CaseAlarm& operator=(const CaseAlarm&) = delete;

  private:
    static constexpr size_t kSize = 512;
    static char* text() {
        static char line[kSize];
        return line;
    }
    static int& out() {
        static int fd = 2;
        return fd;
    }
    static void ring(int) {
        const ssize_t ignored = write(out(), text(), std::strlen(text()));
        (void)ignored;
        _exit(1);
    }
};

}  // namespace WYN
