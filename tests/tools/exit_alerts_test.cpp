// A tool that fails at start logs its critical line and exits at once; the line is still mailed,
// in one last pass at exit that no relay holds up for more than 5 s.  The binary runs in a
// network namespace of its own, where the SMTP sink is the relay on 127.0.0.1 port 25 that the
// tools mail to and no database server can be reached; without the privilege to make one the
// test is skipped.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
    if (error != 0) {
        GTEST_SKIP() << "no network namespace of its own (" << std::strerror(error)
                     << "): the test needs the privilege to make one";
    }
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
        bool connected;     // the last pass reached the relay
        bool mailed;
    } cases[] = {
        {"relay that takes the mail", "{}", true, true},
        // A refused connection ends the pass at once.
        {"nothing listening", nullptr, false, false},
        // Six replies 2 s apart: the pass ends after 5 s in all, before the mail is whole, which
        // would take 12 s.
        {"relay that answers every step after 2 s", R"({"reply_delay": 2})", true, false},
    };
    int run_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpSink sink(c.relay != nullptr ? std::string(R"({"default": )") + c.relay + "}" : "", 25);
        if (c.relay != nullptr) {
            ASSERT_EQ(sink.start(), 0) << sink.error();
        }
        // A log of its own for each run.  A tool still running after 60 s, twelve times the last
        // pass's bound, is killed.
        std::string log_name = "tool" + std::to_string(++run_number) + ".log";
        ToolRun run =
            run_tool("slinkaudit", {"-f", "-c", dir.file("wyn5.cfg")}, dir.path(), log_name, 60);
        EXPECT_EQ(run.status, 1) << run.err;
        std::string alerts = alert_lines(run.log);
        EXPECT_NE(alerts.find("DBA:Ctx: Unable to init some contexts\n"), std::string::npos)
            << run.log;
        // The last pass ran; its finish line follows a connection only.
        EXPECT_EQ(count_lines(run.log, ": Start sending email to <> using relay <127.0.0.1>"), 1)
            << run.log;
        EXPECT_EQ(count_lines(run.log, ": Finish sending email to <> using relay <127.0.0.1>"),
                  c.connected ? 1 : 0)
            << run.log;
        if (c.relay != nullptr) {
            ASSERT_EQ(sink.wait_ended(1), "client-closed");
            EXPECT_EQ(sink.body(1), c.mailed ? alerts : "");
            EXPECT_EQ(sink.accepted_before_probe(), 1);
        }
    }
}

}  // namespace
}  // namespace testing
}  // namespace WYN
