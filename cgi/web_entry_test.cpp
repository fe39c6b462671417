// The entry settings of the web configuration file: defaults, the port rule, the detailed
// report switch, and the wait for the core. The settings file is read by a process-wide table,
// so every case runs in a child process of its own.
#include "cgi/web_entry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cgi/cmd.h"
#include "cgi/cmd_registrar.h"
#include "cgi/testing/scratch_dir.h"
#include "dexo/dexo_client.h"
#include "dexo/rpc2_stream.h"
#include "dexo/wait_bound.h"

namespace WYN {
namespace {

class DetailCmd : public Cmd {
  public:
    int register_self() override { return 0; }
    int run(xmlDocPtr, CgiParams&, DexoClient&, Page&) override { return 0; }
};

struct Seen {
    std::string host;
    std::string port;
    std::string aaa_binary;
    bool detail_registered;
    int detail_size;
    std::string port_number;  // the port the programs connect to
    int answer_timeout;       // seconds of each wait for the core, as the clients get it
};

// Reads the settings from a file holding text, in a child process.
Seen read_in_child(const std::string& text) {
    ScratchDir dir;
    dir.write("web5.cfg", text);
    dir.write("seen", "");
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("WYN5_WEB_CONFIG", (dir.path() + "/web5.cfg").c_str(), 1);
        DetailCmd detail;
        CmdRegistrar::instance()->add("user_reports_traffic_detail", "x.xml", &detail);
        WebEntrySettings s = read_web_entry_settings();
        std::string tmpl;
        const bool registered =
            CmdRegistrar::instance()->find("user_reports_traffic_detail", tmpl) != nullptr;
        dir.write("seen", s.core_host + "\n" + s.core_port + "\n" + s.aaa_binary + "\n" +
                              (registered ? "1" : "0") + "\n" +
                              std::to_string(traffic_detail_report_size()) + "\n" +
                              std::to_string(s.port()) + "\n" +
                              std::to_string(DexoClient::default_timeout()) + "\n");
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Seen seen{};
    FILE* f = fopen((dir.path() + "/seen").c_str(), "r");
    char lines[7][256] = {};
    for (auto& line : lines) {
        if (f == nullptr || fgets(line, sizeof line, f) == nullptr) {
            break;
        }
        line[strcspn(line, "\n")] = 0;
    }
    if (f != nullptr) {
        fclose(f);
    }
    seen.host = lines[0];
    seen.port = lines[1];
    seen.aaa_binary = lines[2];
    seen.detail_registered = std::string(lines[3]) == "1";
    seen.detail_size = atoi(lines[4]);
    seen.port_number = lines[5];
    seen.answer_timeout = atoi(lines[6]);
    return seen;
}

TEST(WebEntryTest, DefaultsAndPortRule) {
    struct Case {
        const char* text;
        const char* host;
        const char* port;
        const char* aaa_binary;
    } cases[] = {
        {"", "127.0.0.1", "11758", "webgate"},
        {"core_host = core.example\ncore_port = 1234\naaa_binary = /cgi/webgate\n", "core.example",
         "1234", "/cgi/webgate"},
        {"core_port = abc\n", "127.0.0.1", "11758", "webgate"},
        {"core_port = 0\n", "127.0.0.1", "11758", "webgate"},
        {"core_host =\ncore_port =\naaa_binary =\n", "127.0.0.1", "11758", "webgate"},
        // Outside 1..65535 a port would wrap to another one (108423 to 42887): the default.
        {"core_port = 108423\n", "127.0.0.1", "11758", "webgate"},
        {"core_port = 65536\n", "127.0.0.1", "11758", "webgate"},
        {"core_port = -5\n", "127.0.0.1", "11758", "webgate"},
        {"core_port = 99999999999999999999\n", "127.0.0.1", "11758", "webgate"},
        {"core_port = 65535\n", "127.0.0.1", "65535", "webgate"},
        {"core_port = 1\n", "127.0.0.1", "1", "webgate"},
    };
    for (const Case& c : cases) {
        Seen s = read_in_child(c.text);
        EXPECT_EQ(s.host, c.host) << c.text;
        EXPECT_EQ(s.port, c.port) << c.text;
        EXPECT_EQ(s.port_number, c.port) << c.text;
        EXPECT_EQ(s.aaa_binary, c.aaa_binary) << c.text;
    }
}

TEST(WebEntryTest, AnswerWaitIs15SecondsUnlessTheEnvironmentSetsIt) {
    const struct {
        const char* value;  // null: unset
        int seconds;
    } cases[] = {{nullptr, 15}, {"4", 4}, {"junk", 15}};
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            unsetenv("WYN_CORE_ANSWER_TIMEOUT");
        } else {
            setenv("WYN_CORE_ANSWER_TIMEOUT", c.value, 1);
        }
        EXPECT_EQ(read_in_child("").answer_timeout, c.seconds) << (c.value ? c.value : "unset");
    }
    unsetenv("WYN_CORE_ANSWER_TIMEOUT");
}

// The request's deadline is 15 s from the settings' reading to the millisecond: set late in a
// second of the monotonic clock, a deadline in whole seconds would come up to 1 s early.
TEST(WebEntryTest, RequestDeadlineIsFifteenSecondsToTheMillisecond) {
    unsetenv("WYN_CORE_ANSWER_TIMEOUT");
    ScratchDir dir;
    dir.write("web5.cfg", "");
    dir.write("seen", "");
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("WYN5_WEB_CONFIG", (dir.path() + "/web5.cfg").c_str(), 1);
        // Late in a second: the clock's own state, which comes within a second (taken again
        // when a stall carried the reading past the second's end).
        long before = 0;
        do {
            while (WaitBound::now_ms() % 1000 < 700) {
                usleep(1000);
            }
            before = WaitBound::now_ms();
        } while (before % 1000 < 700);
        read_web_entry_settings();
        const long after = WaitBound::now_ms();
        // A stream without a timeout of its own waits until the deadline alone.
        const long end = RPC2Stream(0, 0).start_wait().end_ms();
        dir.write("seen", std::to_string(end - before) + " " + std::to_string(end - after) + " " +
                              std::to_string(before % 1000) + "\n");
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    long from_before = 0, from_after = 0, ms_in_second = 0;
    FILE* f = fopen((dir.path() + "/seen").c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%ld %ld %ld", &from_before, &from_after, &ms_in_second), 3);
    fclose(f);
    EXPECT_GE(ms_in_second, 700);
    EXPECT_GE(from_before, 15000);
    EXPECT_LE(from_after, 15000);
}

TEST(WebEntryTest, DetailedReportSwitchAndRowLimit) {
    struct Case {
        const char* text;
        bool on;
        int size;
    } cases[] = {
        {"traffic_detail_report = Enable\n", true, 100},
        {"traffic_detail_report = YES please\n", true, 100},
        {"traffic_detail_report = yesterday\ntraffic_detail_report_size = 250\n", true, 250},
        {"traffic_detail_report = yes\ntraffic_detail_report_size = 0\n", true, 100},
        {"traffic_detail_report = yes\ntraffic_detail_report_size = -5\n", true, 100},
        {"traffic_detail_report = yes\ntraffic_detail_report_size = abc\n", true, 100},
        {"traffic_detail_report = on\n", false, 100},
        {"traffic_detail_report = true\ntraffic_detail_report_size = 250\n", false, 100},
        {"traffic_detail_report =\n", false, 100},
    };
    for (const Case& c : cases) {
        Seen s = read_in_child(c.text);
        EXPECT_EQ(s.detail_registered, c.on) << c.text;
        EXPECT_EQ(s.detail_size, c.size) << c.text;
    }
}

}  // namespace
}  // namespace WYN
