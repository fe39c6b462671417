// A tool that fails at start logs its critical line and exits at once; the line is still mailed,
// in one last pass at exit that no relay holds up for more than 5 s.  The binary runs in a
// network namespace of its own, where the SMTP sink is the relay on 127.0.0.1 port 25 that the
// tools mail to and no database server can be reached.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/smtp_sink.h"
#include "tests/tools/tool_process.h"

namespace WYN {
namespace testing {
namespace {

// Moves this process into a network namespace of its own with its loopback up; 0 or errno.
int own_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        return errno;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    int result = ioctl(fd, SIOCGIFFLAGS, &request);
    request.ifr_flags |= IFF_UP;
    if (result == 0) {
        result = ioctl(fd, SIOCSIFFLAGS, &request);
    }
    int error = result == 0 ? 0 : errno;
    close(fd);
    return error;
}

// The critical lines of a log (levels 0 to 2), each as the alert logger queues it.
std::string alert_lines(const std::string& log) {
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line[0] == '*' && line.size() >= 25) {
            out += line.substr(25) + "\n";
        }
    }
    return out;
}

TEST(ExitAlerts, ToolThatCannotOpenItsDatabaseMailsItsCriticalLineBeforeItEnds) {
    int error = own_network();
    ASSERT_EQ(error, 0) << "no network namespace of its own: " << std::strerror(error);
    ScratchDir dir("exit_alerts");
    std::ofstream(dir.file("wyn5.cfg")) << "database_type=mysql\n"
                                           "database_host=127.0.0.1\n"
                                           "database_port=1\n"
                                           "database_login=billing\n"
                                           "database_password=secret\n"
                                           "database=billing\n"
                                           "database_reconnect_count=1\n"
                                           "database_reconnect_sleep=0\n"
                                           "dbcount=1\n"
                                           "dbcount_sys=1\n";
    const struct {
        const char* name;
        const char* relay;  // null: nothing listens on port 25
        bool mailed;
        int within_ms;
    } cases[] = {
        {"relay that takes the mail", "{}", true, 4000},
        // A refused connection costs nothing.
        {"nothing listening", nullptr, false, 3000},
        // Six replies 2 s apart: the pass ends after 5 s in all, not after 12 s.
        {"relay that answers every step after 2 s", R"({"reply_delay": 2})", false, 9000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpSink sink(c.relay != nullptr ? std::string(R"({"default": )") + c.relay + "}" : "", 25);
        if (c.relay != nullptr) {
            ASSERT_EQ(sink.start(), 0) << sink.error();
        }
        auto begun = std::chrono::steady_clock::now();
        ToolRun run =
            run_tool("slinkaudit", {"-f", "-c", dir.file("wyn5.cfg")}, dir.path(), "tool.log", 60);
        long long ran = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - begun)
                            .count();
        EXPECT_EQ(run.status, 1) << run.err;
        std::string alerts = alert_lines(run.log);
        EXPECT_NE(alerts.find("DBA:Ctx: Unable to init some contexts\n"), std::string::npos)
            << run.log;
        EXPECT_LT(ran, c.within_ms);
        if (c.relay != nullptr) {
            EXPECT_EQ(sink.accepted(), 1);
        }
        if (c.mailed) {
            ASSERT_EQ(sink.wait_ended(1), "client-closed");
            EXPECT_EQ(sink.body(1), alerts);
        }
    }
}

}  // namespace
}  // namespace testing
}  // namespace WYN
