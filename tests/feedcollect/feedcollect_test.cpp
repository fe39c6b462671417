// feedcollect as a process: options and source handling, call records into FreeRADIUS's detail
// file, a wrong secret, 20,000 records without waiting for replies, identifiers and stray
// datagrams against a small in-test responder, and iptr records against the simulated core.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "feedcollect/testing/radius_peer.h"
#include "tests/feedcollect/program_runner.h"
#include "tests/support/full_listener.h"
#include "tests/support/hostile_tls_core.h"
#include "tests/support/sim_core.h"

namespace {

using feedtest::count_message;
using feedtest::read_file;
using feedtest::RunResult;
using feedtest::write_file;

// Path of the program under test, taken from the FEEDCOLLECT_PROGRAM macro; the fixture's run()
// and the direct run_program calls below all start it.
const std::string kProgram = FEEDCOLLECT_PROGRAM;

// The closing line, whatever the working time: "Lines sent:<n> working time:<s> sec given up:<g>".
int closing_lines(const std::string& log, int lines, int given_up) {
    // A line counts only if its message starts with head, ends with tail and is strictly longer
    // than both together, so at least one character of working time sits between them; for
    // lines=1, given_up=0 the head is ": Lines sent:<1> working time:<" and the tail "> sec given
    // up:<0>".
    const std::string head = ": Lines sent:<" + std::to_string(lines) + "> working time:<";
    const std::string tail = "> sec given up:<" + std::to_string(given_up) + ">";
    int n = 0;
    // log_lines yields (prefix, message) pairs; only the message part is matched here, so the
    // closing line counts at any level.
    for (const auto& line : feedtest::log_lines(log)) {
        const std::string& m = line.second;
        // The bool result adds 0 or 1, so the count is how many lines match, not just whether one
        // does.
        n += m.size() > head.size() + tail.size() && m.compare(0, head.size(), head) == 0 &&
             m.compare(m.size() - tail.size(), tail.size(), tail) == 0;
    }
    return n;
}

// Google Test builds a new fixture object for each test, so every test gets its own scratch_ and
// serial_ starts again at 0.
class Feedcollect : public ::testing::Test {
  protected:
    // A text unique to this test run, for session ids and numbers in the shared detail file.
    std::string unique(const std::string& what) {
        // The process id keeps runs apart in the shared detail file and the serial keeps calls
        // within one test apart: with pid 4242, two calls with "fields" give "t4242-fields-1" and
        // "t4242-fields-2".
        return "t" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(++serial_);
    }
    // Returns the full scratch path of the file so a call can be passed straight to -c or -s;
    // tests reuse names such as "one.dat" within a loop.
    std::string write(const std::string& name, const std::string& text) {
        write_file(scratch_.path(name), text);
        return scratch_.path(name);
    }
    // A configuration with the debug log in the scratch directory, plus the given lines.
    std::string config(const std::string& lines) {
        // Every configuration is written to the same feedcollect.cfg and names debug.log first,
        // which is where log_text() reads; the caller's lines follow, so a test cannot move the
        // debug log without bypassing this helper.
        return write("feedcollect.cfg", "log_file_debug=" + debug_log() + "\n" + lines);
    }
    std::string debug_log() const { return scratch_.path("debug.log"); }
    std::string log_text() const { return read_file(debug_log()); }
    // stdin_path is handed on to run_program; the "-s -" cases pass the source file here, and the
    // closed-input case passes feedtest::kClosedInput.
    RunResult run(const std::vector<std::string>& args, const std::string& stdin_path = "") {
        return feedtest::run_program(kProgram, args, scratch_, stdin_path);
    }
    // Sets the RADIUS destination, port and secret from the peer, then appends extra, so per-test
    // settings such as delimiters and formats come after these lines.
    std::string pbx_config(const feedtest::RadiusPeer& peer, const std::string& extra = "") {
        return config("data_source=pbx\nradius_dst_host=" + peer.host + "\nradius_port=" +
                      std::to_string(peer.port) + "\nradius_secret=" + peer.secret + "\n" + extra);
    }

    feedtest::Scratch scratch_;
    int serial_ = 0;
};

// ---- options and start-up

TEST_F(Feedcollect, VersionOptionPrintsBannerAndUsage) {
    // rfind(..., 0) == 0 is a starts-with check: the banner must open the output, while the
    // version and usage text only have to appear somewhere after it.
    const RunResult r = run({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out.rfind("Kalvo WYN billing system unified data collector module. Compile date: ", 0),
        0u)
        << r.out;
    EXPECT_NE(r.out.find(" Version: 5.2.1-007-update12-centos5\nusage: feedcollect \n"
                         "\t[-c config_path]\tPath to config file. Default is "
                         "/kalvo/wyn5/feedcollect.cfg\n"
                         "\t[-s data_source_path]\tPath to file with source data. Default is "
                         "/kalvo/wyn5/source.dat\n"
                         "\t[-d]\t\t\tDebug mode: all log messages go to console\n"
                         "\t[-n]\t\t\tSent RADIUS accounting without receiveing reply with default "
                         "delay\n"
                         "\t[-t delay]\t\tSend RADIUS accounting without receiveing reply with "
                         "specified delay in microseconds\n"
                         "\t[-v]\t\t\tVersion info\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Feedcollect, BadOptionsPrintUsageAndFail) {
    // An unknown option, then -c, -s and -t each given without the argument they require; every
    // case must exit with status 1 and print the usage text.
    const std::vector<std::vector<std::string>> cases = {{"-x"}, {"-c"}, {"-s"}, {"-t"}};
    for (const auto& args : cases) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.out.find("usage: feedcollect \n"), std::string::npos) << args[0];
    }
}

TEST_F(Feedcollect, PbxStartRefusesMissingSecretAndHostNames) {
    // An empty secret, and a host given as a name instead of a dotted IPv4 address; each stops the
    // start with its own error.
    const struct {
        const char* settings;
        const char* message;
    } cases[] = {
        {"data_source=pbx\nradius_secret=\n",
         ": radius_secret is not set: RADIUS accounting needs the shared secret"},
        {"data_source=pbx\nradius_secret=x\nradius_dst_host=localhost\n",
         ": radius_dst_host <localhost> is not a dotted IPv4 address"},
    };
    const std::string source = write("one.dat", "100 200 65 s 2009-12-25\n");
    for (const auto& c : cases) {
        // A fresh configuration per case; the debug log is removed after each case so the count of
        // 1 covers only that run.
        const RunResult r = run({"-c", config(c.settings), "-s", source});
        EXPECT_EQ(r.status, 1) << c.settings;
        EXPECT_EQ(count_message(log_text(), c.message, " ERROR : "), 1) << log_text();
        std::remove(debug_log().c_str());
    }
}

TEST_F(Feedcollect, SourceThatCannotBeOpenedOrIsEmpty) {
    const std::string settings = "data_source=pbx\nradius_secret=x\n";
    // A source that does not exist fails the run; the empty source that follows must instead end
    // with status 0 and a closing line of 0 sent, 0 given up.
    RunResult r = run({"-c", config(settings), "-s", scratch_.path("missing.dat")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        count_message(log_text(), ": Error opening file <" + scratch_.path("missing.dat") + ">",
                      " ERROR : "),
        1);
    for (const bool from_stdin : {false, true}) {
        // Removed before each pass so closing_lines sees only this run's closing line.
        std::remove(debug_log().c_str());
        const std::string empty = write("empty.dat", "");
        // With from_stdin the program reads "-" and the empty file arrives as its standard input;
        // otherwise the file is named directly.
        r = from_stdin ? run({"-c", config(settings), "-s", "-"}, empty)
                       : run({"-c", config(settings), "-s", empty});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(closing_lines(log_text(), 0, 0), 1) << log_text();
    }
}

TEST_F(Feedcollect, SourceThatOpensButCannotBeReadFailsTheRun) {
    const std::string settings = "data_source=pbx\nradius_secret=x\n";
    // A directory can be opened but not read, so the error comes from the read with "Is a
    // directory" and "after 0 lines"; when it arrives as standard input the log names the source
    // "-".
    const std::string dir = scratch_.path("a-directory");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const bool from_stdin : {false, true}) {
        std::remove(debug_log().c_str());
        const RunResult r = from_stdin ? run({"-c", config(settings), "-s", "-"}, dir)
                                       : run({"-c", config(settings), "-s", dir});
        EXPECT_EQ(r.status, 1) << from_stdin;
        const std::string name = from_stdin ? "-" : dir;
        EXPECT_EQ(count_message(log_text(),
                                ": Error reading file <" + name + "> after 0 lines: Is a directory",
                                " ERROR : "),
                  1)
            << log_text();
    }
}

TEST_F(Feedcollect, PortOutsideItsRangeStopsTheStart) {
    const struct {
        const char* settings;
        const char* message;
    } cases[] = {
        {"data_source=pbx\nradius_secret=x\nradius_port=108423\n",
         ": radius_port <108423> is not a port number from 1 to 65535"},
        {"data_source=pbx\nradius_secret=x\nradius_port=0\n",
         ": radius_port <0> is not a port number from 1 to 65535"},
        {"data_source=iptr\ncore_port=70000\n",
         ": core_port <70000> is not a port number from 1 to 65535"},
        {"data_source=iptr\ncore_port=-1\n",
         ": core_port <-1> is not a port number from 1 to 65535"},
        {"core_port=99999999999\n",
         ": core_port <99999999999> is not a port number from 1 to 65535"},
    };
    const std::string source = write("one.dat", "100 200 65 s 2009-12-25\n");
    for (const auto& c : cases) {
        std::remove(debug_log().c_str());
        const RunResult r = run({"-c", config(c.settings), "-s", source});
        EXPECT_EQ(r.status, 1) << c.settings;
        EXPECT_EQ(count_message(log_text(), c.message, " ERROR : "), 1) << log_text();
        // Stopped before the collector was built: nothing connected, no line read.
        EXPECT_EQ(log_text().find("Connecting to wyn5_core"), std::string::npos) << c.settings;
        EXPECT_EQ(log_text().find("Processing line"), std::string::npos) << c.settings;
    }
}

TEST_F(Feedcollect, ConsoleOptionAttachesNoLogFile) {
    // With -d all three log files are named in the configuration, yet none may be created; the
    // closing line must then appear on standard error.
    const std::string main_log = scratch_.path("main.log");
    const std::string critical_log = scratch_.path("critical.log");
    const RunResult r = run({"-d", "-c",
                             config("data_source=pbx\nradius_secret=x\nlog_file_main=" + main_log +
                                    "\nlog_file_critical=" + critical_log + "\n"),
                             "-s", write("empty.dat", "")});
    EXPECT_EQ(r.status, 0);
    for (const std::string& path : {debug_log(), main_log, critical_log}) {
        // access with F_OK returns nonzero when the path does not exist.
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
    }
    EXPECT_EQ(closing_lines(r.err, 0, 0), 1) << r.err;
}

// ---- against FreeRADIUS

TEST_F(Feedcollect, CallRecordsArriveAsStartAndStopFieldByField) {
    feedtest::RadiusPeer peer;
    REQUIRE_RADIUS_PEER(peer);
    const std::string a = unique("fields"), b = unique("fields");
    // Two ';'-delimited lines: the first ends in "\r\n" and carries an account code in the sixth
    // field; the second has an empty fourth field, a plain "7" duration and an empty last field.
    const std::string source =
        write("calls.dat", "100;" + a + ";00:01:05;" + a + ";25.12.2009 10:20:30;acc1\r\n" +
                               "101;" + b + ";7;;26.12.2009 00:00:05;\n");
    // pbx_accounting_code=5 picks the sixth field ("acc1") as User-Name; the duration "00:01:05"
    // under %H:%M:%S gives 1·60 + 5 = 65 seconds.
    const RunResult r =
        run({"-c",
             pbx_config(peer,
                        "radius_nas_name=testnas\npbx_delimiter=;\npbx_accounting_code=5\n"
                        "pbx_duration_format=%H:%M:%S\npbx_date_format=%D.%N.%Y %H:%M:%S\n"),
             "-s", source});
    EXPECT_EQ(r.status, 0) << log_text();

    // With the fourth field empty, the second call's session id and h323-conf-id are expected as
    // "1", its User-Name is absent, and the setup time prints unpadded as "0:0:5.000".
    const struct {
        std::string called, calling, session, user, setup;
        std::string duration;
    } expected[] = {
        {a, "100", a, "acc1", "h323-setup-time=*10:20:30.000 UTC Fri Dec 25 2009", "65"},
        {b, "101", "1", "", "h323-setup-time=*0:0:5.000 UTC Sat Dec 26 2009", "7"},
    };
    for (const auto& e : expected) {
        const auto entries =
            feedtest::detail_entries_with(peer.detail, "Called-Station-Id", e.called);
        // Each call must reach the detail file as exactly two entries, Start first and then Stop;
        // only the Stop carries Acct-Session-Time.
        ASSERT_EQ(entries.size(), 2u) << e.called;
        for (size_t i = 0; i < 2; ++i) {
            const auto& entry = entries[i];
            EXPECT_EQ(entry.at("Acct-Status-Type"), i == 0 ? "Start" : "Stop");
            EXPECT_EQ(entry.at("Calling-Station-Id"), e.calling);
            EXPECT_EQ(entry.at("NAS-Port"), "0");
            EXPECT_EQ(entry.at("NAS-Identifier"), "testnas");
            EXPECT_EQ(entry.at("Acct-Session-Id"), e.session);
            EXPECT_EQ(entry.at("h323-conf-id"), e.session);
            EXPECT_EQ(entry.at("h323-setup-time"), e.setup);
            if (e.user.empty()) {
                EXPECT_EQ(entry.count("User-Name"), 0u);
            } else {
                EXPECT_EQ(entry.at("User-Name"), e.user);
            }
            if (i == 0) {
                EXPECT_EQ(entry.count("Acct-Session-Time"), 0u);
            } else {
                EXPECT_EQ(entry.at("Acct-Session-Time"), e.duration);
            }
        }
    }
}

TEST_F(Feedcollect, WrongSecretGetsNoReplyThreeAttemptsAndStatus1) {
    feedtest::RadiusPeer peer;
    REQUIRE_RADIUS_PEER(peer);
    // The collector gets a secret the server does not share, so none of its requests is answered.
    peer.secret += "-wrong";
    const std::string s = unique("wrong-secret");
    const RunResult r =
        run({"-c", pbx_config(peer), "-s", write("one.dat", "100 200 65 " + s + " 2009\n")});
    EXPECT_EQ(r.status, 1);
    const std::string log = log_text();
    // Three "resending" notices and three sends of the Start, one error when it is given up, and
    // no Stop at all; the closing line counts the line as sent and as given up, and the run ends
    // with status 1.
    EXPECT_EQ(count_message(log,
                            "UNIF: Unable to receive Accounting-Start response, resending "
                            "packet"),
              3);
    EXPECT_EQ(count_message(log, "UNIF: Unable to process Accounting-Start packet", " ERROR : "),
              1);
    EXPECT_EQ(count_message(log, "RadiusSocket: RADIUS raw data sent"), 3) << "no Stop";
    EXPECT_EQ(closing_lines(log, 1, 1), 1) << log;
    EXPECT_TRUE(feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", s).empty());
}

TEST_F(Feedcollect, PauseOptionsSendWithoutWaitingForReplies) {
    feedtest::RadiusPeer peer;
    REQUIRE_RADIUS_PEER(peer);
    peer.secret += "-wrong";  // the server answers nothing, so only a wait would fail
    // -n, -t with a number, -t with a non-number, and both options in either order; every form
    // must send Start and Stop without ever logging a wait.
    const std::vector<std::vector<std::string>> cases = {
        {"-n"}, {"-t", "10"}, {"-t", "abc"}, {"-t", "200", "-n"}, {"-n", "-t", "200"}};
    for (std::vector<std::string> args : cases) {
        std::remove(debug_log().c_str());
        // A label for failure messages: {"-t", "200", "-n"} gives "-t 200".
        const std::string options = args[0] + (args.size() > 1 ? " " + args[1] : "");
        // The configuration and source are appended after the options, so the option order under
        // test is kept.
        args.insert(args.end(), {"-c", pbx_config(peer), "-s",
                                 write("one.dat", "100 200 65 " + unique("pause") + " x\n")});
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << options;
        const std::string log = log_text();
        EXPECT_EQ(count_message(log, "RadiusSocket: RADIUS raw data sent"), 2) << options;
        EXPECT_EQ(count_message(log, "RadiusSocket: Waiting for RADIUS raw data"), 0) << options;
    }
}

TEST_F(Feedcollect, NoReplyModeSends20000RecordsWithoutLosingOne) {
    feedtest::RadiusPeer peer;
    REQUIRE_RADIUS_PEER(peer);
    // 20000 lines with durations cycling 0 to 599 and a distinct session id each; at one Start and
    // one Stop per line, exactly 40000 sends are expected.
    const std::string prefix = unique("bulk") + "-";
    std::string lines;
    for (int i = 0; i < 20000; ++i) {
        lines += "100 200 " + std::to_string(i % 600) + " " + prefix + std::to_string(i) + " x\n";
    }
    const RunResult r = run({"-n", "-c", pbx_config(peer), "-s", write("bulk.dat", lines)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_message(log_text(), "RadiusSocket: RADIUS raw data sent"), 40000);
    // The server writes what it receives; give it time to catch up with the last datagrams.
    std::map<std::string, int> seen;
    // Polls for up to 60 s, rebuilding the counts on each pass from everything in the detail file;
    // it stops early once all 20000 sessions appear exactly twice.
    for (int wait = 0; wait < 60; ++wait) {
        seen.clear();
        for (const auto& e : feedtest::read_detail(peer.detail)) {
            auto it = e.find("Acct-Session-Id");
            // Starts-with on the prefix keeps entries from other runs and tests in the shared
            // detail file out of the count.
            if (it != e.end() && it->second.rfind(prefix, 0) == 0)
                ++seen[it->second];
        }
        if (seen.size() == 20000 && count_if(seen.begin(), seen.end(),
                                             [](const auto& kv) { return kv.second != 2; }) == 0) {
            break;
        }
        sleep(1);
    }
    EXPECT_EQ(seen.size(), 20000u);
    for (const auto& [session, n] : seen) ASSERT_EQ(n, 2) << session;
}

TEST_F(Feedcollect, OverlongLinesAndValuesAreRefusedAndTheRunGoesOn) {
    feedtest::RadiusPeer peer;
    REQUIRE_RADIUS_PEER(peer);
    const std::string a = unique("long"), b = unique("long");
    // 6 + 2994 = 3000 characters, over the 2047-character line limit, so the whole line is refused
    // when read; 6 + 2039 + 2 = 2047 still fits the line, but its 2039-character session id cannot
    // fit a RADIUS attribute.
    const std::string long_line = "1 2 3 " + std::string(2994, 'x');          // 3000 characters
    const std::string long_value = "1 2 3 " + std::string(2039, 'y') + " x";  // 2047: fits
    const std::string source = write("long.dat", "100 200 5 " + a + " x\n" + long_line + "\n" +
                                                     long_value + "\n" + "100 200 6 " + b + " x\n");
    const RunResult r = run({"-n", "-c", pbx_config(peer), "-s", source});
    EXPECT_EQ(r.status, 1);
    const std::string log = log_text();
    EXPECT_EQ(count_message(log, ": Line 2 refused: longer than 2047 characters", " ERROR : "), 1);
    int refused = 0;
    for (const auto& [prefix, message] : feedtest::log_lines(log)) {
        refused += prefix == " ERROR : " &&
                   message.rfind("UNIF: Record 1 refused: a value does not fit a RADIUS attribute",
                                 0) == 0;
    }
    EXPECT_EQ(refused, 1) << log;
    // All four lines count as sent and the two refused ones as given up, which ends the run with
    // status 1 while the good lines on either side still go out.
    EXPECT_EQ(closing_lines(log, 4, 2), 1) << log;
    // Waits for the last good line's two entries; the first good line was sent earlier, so it is
    // checked only afterwards.
    for (int wait = 0; wait < 20; ++wait) {
        if (feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", b).size() == 2)
            break;
        sleep(1);
    }
    EXPECT_EQ(feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", a).size(), 2u);
    EXPECT_EQ(feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", b).size(), 2u);
}

TEST_F(Feedcollect, NegativeDurationsAndLinesWithoutSessionOrDateAreGivenUp) {
    feedtest::RadiusPeer peer;
    REQUIRE_RADIUS_PEER(peer);
    const std::string good = unique("good"), minus = unique("minus"), hours = unique("hours"),
                      nodate = unique("nodate"), wraps = unique("wraps");
    // In turn: a minus-signed plain duration, a negative hours duration, a line of only four
    // fields (no date column), 4294967396 = 2^32 + 100, which would turn into 100 if cut to 32
    // bits, and a good "00:01:05".
    const std::string source =
        write("calls.dat", "100 200 -5 " + minus + " x\n" + "100 200 -1:00:00 " + hours + " x\n" +
                               "100 200 65 " + nodate + "\n" + "100 200 4294967396 " + wraps +
                               " x\n" + "100 200 00:01:05 " + good + " x\n");
    const RunResult r =
        run({"-n", "-c", pbx_config(peer, "pbx_duration_format=%H:%M:%S\n"), "-s", source});
    EXPECT_EQ(r.status, 1);
    const std::string log = log_text();
    int negative = 0;
    for (const auto& [prefix, message] : feedtest::log_lines(log)) {
        negative += prefix == " ERROR : " &&
                    message.rfind("UNIF: Record 1 refused: negative duration <", 0) == 0;
    }
    // Both negative durations are refused; only the start of the message is matched, so the value
    // it names may vary.
    EXPECT_EQ(negative, 2) << log;
    EXPECT_EQ(
        count_message(log, "UNIF: Line refused: it has no date column <4> (4 fields)", " ERROR : "),
        1)
        << log;
    EXPECT_EQ(count_message(log, "UNIF: Line refused: duration <4294967396> does not fit an int",
                            " ERROR : "),
              1)
        << log;
    // Five lines read and four given up, so only the good call is sent and the run ends with
    // status 1.
    EXPECT_EQ(closing_lines(log, 5, 4), 1) << log;
    std::vector<feedtest::DetailEntry> arrived;
    for (int wait = 0; wait < 20; ++wait) {
        arrived = feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", good);
        if (arrived.size() == 2)
            break;
        sleep(1);
    }
    ASSERT_EQ(arrived.size(), 2u);
    int stops = 0;
    // Of the good call's two entries, only the Stop carries a session time, and it must be 65.
    for (const auto& entry : arrived) {
        if (entry.count("Acct-Session-Time") != 0) {
            EXPECT_EQ(entry.at("Acct-Session-Time"), "65");
            ++stops;
        }
    }
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", minus).empty());
    EXPECT_TRUE(feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", hours).empty());
    EXPECT_TRUE(feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", nodate).empty());
    EXPECT_TRUE(feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", wraps).empty());
}

TEST_F(Feedcollect, MinusSignDurationsAreGivenUpAndFieldsTakeNoMoreDigitsThanTheirOwn) {
    feedtest::RadiusPeer peer;
    REQUIRE_RADIUS_PEER(peer);
    const std::string minus = unique("minus"), blank = unique("blank"), cut = unique("cut"),
                      wrapped = unique("wrapped"), good = unique("good");
    const std::string date = ";25.12.2009 10:20\n";
    // A minus before zero hours, a blank and then "-0", a seconds field 4294967297 (2^32 + 1), a
    // day 4294967301 (2^32 + 5), and a good line; all of them share the date "25.12.2009 10:20"
    // except the fourth.
    const std::string source = write(
        "calls.dat", "100;200;-00:00:05;" + minus + date + "100;200; -0;" + blank + date +
                         "100;200;00:00:4294967297;" + cut + date + "100;200;0:01:05;" + wrapped +
                         ";4294967301.12.2009 10:20\n" + "100;200;0:01:05;" + good + date);
    const RunResult r = run({"-n", "-c",
                             pbx_config(peer,
                                        "pbx_delimiter=;\npbx_duration_format=%h:%M:%S\n"
                                        "pbx_date_format=%d.%N.%Y %H:%M\n"),
                             "-s", source});
    EXPECT_EQ(r.status, 1);
    const std::string log = log_text();
    // Both minus forms, including the one with a leading blank, are refused as negative, and the
    // log quotes the field exactly as written.
    for (const char* field : {"-00:00:05", " -0"}) {
        EXPECT_EQ(
            count_message(log, std::string("UNIF: Line refused: negative duration <") + field + ">",
                          " ERROR : "),
            1)
            << field << "\n"
            << log;
    }
    // Only the day beyond int fails the date; its call is still sent.
    EXPECT_EQ(count_message(log, "UNIF: Unable to parse time with specified format", " ERROR : "),
              1)
        << log;
    // Five lines, two given up (the two minus forms); the oversized seconds field and the unparsed
    // day are still sent.
    EXPECT_EQ(closing_lines(log, 5, 2), 1) << log;

    const struct {
        std::string session, duration;
    } sent[] = {{cut, "0"}, {wrapped, "65"}, {good, "65"}};
    for (const auto& e : sent) {
        std::vector<feedtest::DetailEntry> arrived;
        for (int wait = 0; wait < 20; ++wait) {
            arrived = feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", e.session);
            if (arrived.size() == 2)
                break;
            sleep(1);
        }
        ASSERT_EQ(arrived.size(), 2u) << e.session;
        for (const auto& entry : arrived) {
            if (entry.count("Acct-Session-Time") != 0) {
                EXPECT_EQ(entry.at("Acct-Session-Time"), e.duration) << e.session;
            }
            const std::string setup = entry.at("h323-setup-time");
            // A day cut to 32 bits would become 5, so the wrapped call's setup time must not read
            // Dec 5 2009.
            if (e.session == wrapped) {
                EXPECT_EQ(setup.find(" Dec 5 2009"), std::string::npos) << setup;
            } else {
                // The date format has no seconds, so the setup time shows them as 0.
                EXPECT_EQ(setup, "h323-setup-time=*10:20:0.000 UTC Fri Dec 25 2009") << setup;
            }
        }
    }
    EXPECT_TRUE(feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", minus).empty());
    EXPECT_TRUE(feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", blank).empty());
}

TEST_F(Feedcollect, FieldOfAnyLengthEndsADateTokenAndTheCallKeepsItsSetupTime) {
    feedtest::RadiusPeer peer;
    REQUIRE_RADIUS_PEER(peer);
    const std::string session = unique("any-length");
    // pbx_time=5 puts the time in the sixth field ("1020") apart from the date in the fifth
    // ("20091225"); neither has separators, so each token ends with its field.
    const std::string source = write("calls.dat", "100;200;65;" + session + ";20091225;1020\n");
    const RunResult r = run({"-c",
                             pbx_config(peer,
                                        "pbx_delimiter=;\npbx_time=5\npbx_date_format=%Y%N%d\n"
                                        "pbx_time_format=%H%m\n"),
                             "-s", source});
    EXPECT_EQ(r.status, 0) << log_text();
    EXPECT_EQ(count_message(log_text(), "UNIF: Unable to parse time with specified format"), 0)
        << log_text();
    const auto entries = feedtest::detail_entries_with(peer.detail, "Acct-Session-Id", session);
    ASSERT_EQ(entries.size(), 2u) << log_text();
    for (const auto& entry : entries) {
        // Both entries must carry the date and time joined from the two fields.
        EXPECT_EQ(entry.at("h323-setup-time"), "h323-setup-time=*10:20:0.000 UTC Fri Dec 25 2009");
    }
}

TEST_F(Feedcollect, LogLevelSetsTheMainStreamThreshold) {
    feedtest::RadiusPeer peer;
    REQUIRE_RADIUS_PEER(peer);
    // "Time parsed" is a level 6 line: in the main file at threshold 3, not at 0.
    const struct {
        const char* level;
        bool info;
    } cases[] = {{"9", true}, {"3", true}, {"-4", false}, {"0", false}};
    for (const auto& c : cases) {
        // A separate main log per level keeps an earlier case's file from satisfying a later
        // check.
        const std::string main_log = scratch_.path(std::string("main") + c.level + ".log");
        const std::string source =
            write("t.dat", "100 200 5 " + unique("level") + " 25.12.2009 10:20\n");
        // The date and the time are separate columns, each with its format.
        const RunResult r =
            run({"-n", "-c",
                 pbx_config(peer,
                            "log_level=" + std::string(c.level) + "\nlog_file_main=" + main_log +
                                "\npbx_time=5\npbx_date_format=%D.%N.%Y\npbx_time_format=%H:%M\n"),
                 "-s", source});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(count_message(read_file(main_log),
                                "UNIF: Time parsed: 10:20:0.000 UTC Fri Dec 25 2009", " Info  : "),
                  c.info ? 1 : 0)
            << c.level;
        // At any of these levels the main file must hold no line with the "?Debug : " prefix.
        for (const auto& line : feedtest::log_lines(read_file(main_log))) {
            EXPECT_NE(line.first, "?Debug : ") << line.second;
        }
    }
}

// ---- against an in-test responder: identifiers, and datagrams that are not the reply

class Responder {
  public:
    // Both sockets are bound to loopback with port 0, so the kernel picks the ports; only fd_'s
    // port is published, and other_ exists to send replies from a second port.
    explicit Responder(std::string secret) : secret_(std::move(secret)) {
        fd_ = open_socket(&port_);
        other_ = open_socket(nullptr);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set before the join; serve() wakes from its 50 ms poll and sees it. The sockets are
    // closed only after the thread has ended.
    ~Responder() {
        stop_ = true;
        thread_.join();
        close(fd_);
        close(other_);
    }
    int port() const { return port_; }
    // (identifier, Acct-Status-Type) of every request, in arrival order.
    std::vector<std::pair<int, int>> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    // The zeroed address asks for any free port; getsockname then reads back the port that was
    // chosen. The results of socket and bind are not checked.
    static int open_socket(int* port) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        if (port != nullptr)
            *port = ntohs(a.sin_port);
        return fd;
    }
    // Builds a 20-byte Accounting-Response (code 5, the given id, length 20, no attributes): the
    // MD5 is taken over the header, the request authenticator and the secret, then the secret is
    // cut off and the digest overwrites bytes 4 to 19 as the response authenticator.
    std::vector<uint8_t> reply(uint8_t id, const uint8_t* request_authenticator,
                               const std::string& secret) const {
        std::vector<uint8_t> r;
        r.reserve(20 + secret.size());
        r.push_back(5);
        r.push_back(id);
        r.push_back(0);
        r.push_back(20);
        r.insert(r.end(), request_authenticator, request_authenticator + 16);
        r.insert(r.end(), secret.begin(), secret.end());
        uint8_t digest[16];
        unsigned int length = 0;
        EVP_Digest(r.data(), r.size(), digest, &length, EVP_md5(), nullptr);
        r.resize(20);
        std::copy(digest, digest + 16, r.begin() + 4);
        return r;
    }
    // Answers every request of at least the 20-byte RADIUS header and records its identifier and
    // Acct-Status-Type; the first request also gets the stray datagrams below.
    void serve() {
        bool first = true;
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            uint8_t in[4096];
            sockaddr_in from = {};
            socklen_t from_length = sizeof from;
            const ssize_t n =
                recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (n < 20)
                continue;
            int status = 0;
            // Walks the attributes from offset 20; stopping on a length below 2 keeps the walk
            // from looping forever. Attribute 40 with length 6 is Acct-Status-Type, whose
            // four-byte value ends at offset +5, so that low byte gives 1 for Start and 2 for
            // Stop.
            for (ssize_t at = 20; at + 2 <= n && in[at + 1] >= 2; at += in[at + 1]) {
                if (in[at] == 40 && in[at + 1] == 6)
                    status = in[at + 5];
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.emplace_back(in[1], status);
            }
            // Every datagram goes back to the address the request came from, including the one
            // sent from other_.
            auto send = [&](int fd, const std::vector<uint8_t>& d) {
                sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
            };
            if (first) {
                // Everything that is not the reply must leave the wait going.
                first = false;
                // In order: a 10-byte datagram; a reply whose length says 22 and which has two
                // extra bytes after it, signed for length 20; a correct reply for the next
                // identifier (255 turns into 0); a correct reply sent from the other port; and a
                // reply signed with the wrong secret.
                send(fd_, std::vector<uint8_t>(10, 0));                    // short datagram
                std::vector<uint8_t> bad = reply(in[1], in + 4, secret_);  // does not unpack
                bad[3] = 22;
                bad.push_back(1);
                bad.push_back(0);
                send(fd_, bad);
                send(fd_, reply(static_cast<uint8_t>(in[1] + 1), in + 4, secret_));  // other id
                send(other_, reply(in[1], in + 4, secret_));     // from another port
                send(fd_, reply(in[1], in + 4, secret_ + "x"));  // wrong authenticator
            }
            // The real reply always follows, so a collector that skips all five strays sees its
            // answer without resending.
            send(fd_, reply(in[1], in + 4, secret_));
        }
    }

    std::string secret_;
    int fd_ = -1, other_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<int, int>> requests_;
    std::thread thread_;
};

TEST_F(Feedcollect, IdentifiersRunOnAndStrayDatagramsDoNotEndTheWait) {
    Responder responder("resp-secret");
    std::string lines;
    // 130 lines make 260 requests, which is enough for the identifier to pass 255 and start again.
    for (int i = 0; i < 130; ++i) lines += "100 200 5 s" + std::to_string(i) + " x\n";
    const RunResult r = run({"-c",
                             config("data_source=pbx\nradius_secret=resp-secret\nradius_port=" +
                                    std::to_string(responder.port()) + "\n"),
                             "-s", write("ids.dat", lines)});
    EXPECT_EQ(r.status, 0) << log_text();
    EXPECT_EQ(count_message(log_text(),
                            "UNIF: Unable to receive Accounting-Start response, "
                            "resending packet"),
              0);
    const auto requests = responder.requests();
    // The identifier of request i is expected to be (i + 1) % 256: 1 for the first, 255 for index
    // 254, 0 for index 255, 4 for the last. Start and Stop alternate, starting with Start.
    ASSERT_EQ(requests.size(), 260u);
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].first, static_cast<int>((i + 1) % 256)) << i;
        EXPECT_EQ(requests[i].second, i % 2 == 0 ? 1 : 2) << i;
    }
}

// ---- against the simulated core

const char* const kFeeder =
    R"({"subscribers": [{"login": "feeder", "password": "feeder-pw", "login_type": 0}]%s})";

// Puts the fault text just before the closing brace of the scenario JSON, so an empty string gives
// only the one subscriber.
std::string scenario(const std::string& faults) {
    char text[512];
    std::snprintf(text, sizeof text, kFeeder, faults.c_str());
    return text;
}

TEST_F(Feedcollect, IptrLinesArriveAtTheCoreItemByItem) {
    WYN::SimCore core(scenario(""));
    ASSERT_EQ(core.start(), 0) << core.error();
    // A plain line; a quoted host with a space, a negative field and a fifth field; only three
    // fields; an address that does not parse; and a second field of 4294967303 = 2^32 + 7.
    const std::string source = write("iptr.dat",
                                     "host1 10 20 10.1.2.3\n"
                                     "\"h two\" -1 2 192.168.0.1 extra\n"
                                     "three fields only\n"
                                     "h3 5 6 not-an-address\n"
                                     "h4 4294967303 7 10.1.2.4\n");
    const RunResult r = run(
        {"-c",
         config("data_source=iptr\ncore_host=127.0.0.1\ncore_port=" + std::to_string(core.port()) +
                "\ncore_login=feeder\ncore_password=feeder-pw\n"),
         "-s", source});
    // The line whose value_a does not fit an int is given up; the others are sent.
    EXPECT_EQ(r.status, 1) << log_text();
    EXPECT_EQ(
        count_message(log_text(), "UNIF: Line refused: value_a <4294967303> does not fit an int",
                      " ERROR : "),
        1)
        << log_text();
    EXPECT_EQ(closing_lines(log_text(), 5, 1), 1) << log_text();
    const auto login = core.events("login");
    // The collector must log in exactly once, and the core must report an ssl_type of 0.
    ASSERT_EQ(login.size(), 1u);
    EXPECT_TRUE(WYN::SimCore::has(login[0], "accepted", "true"));
    EXPECT_TRUE(WYN::SimCore::has(login[0], "ssl_type", 0));
    const auto calls = core.events("call");
    ASSERT_EQ(calls.size(), 3u) << core.output();
    // The items are 1, the host, the address, then the third and the second field; the address is
    // its four bytes read low byte first, 10 + 1·256 + 2·65536 + 3·16777216 = 50462986, and
    // "not-an-address" becomes -1.
    const char* const items[] = {
        R"("items":[{"type":"int","value":1},{"type":"string","value":"host1"},)"
        R"({"type":"int","value":50462986},{"type":"int","value":20},{"type":"int","value":10}])",
        R"("items":[{"type":"int","value":1},{"type":"string","value":"h two"},)"
        R"({"type":"int","value":16820416},{"type":"int","value":2},{"type":"int","value":-1}])",
        R"("items":[{"type":"int","value":1},{"type":"string","value":"h3"},)"
        R"({"type":"int","value":-1},{"type":"int","value":6},{"type":"int","value":5}])",
    };
    for (size_t i = 0; i < 3; ++i) {
        // Each call must carry function 21777 and exactly the items above, in the same order as
        // the source lines.
        EXPECT_TRUE(WYN::SimCore::has(calls[i], "function", 21777));
        EXPECT_NE(calls[i].find(items[i]), std::string::npos) << calls[i];
    }
    EXPECT_TRUE(WYN::SimCore::has_text(calls[0], "address", "10.1.2.3"));
    // Each of the three calls must be answered.
    EXPECT_EQ(core.events("answer").size(), 3u);
}

TEST_F(Feedcollect, WithoutDataSourceItConnectsAndOnlyLogsTheLines) {
    WYN::SimCore core(scenario(""));
    ASSERT_EQ(core.start(), 0) << core.error();
    const RunResult r = run({"-c",
                             config("core_port=" + std::to_string(core.port()) +
                                    "\ncore_login=feeder\ncore_password=feeder-pw\n"),
                             "-s", write("iptr.dat", "host1 10 20 10.1.2.3\n")});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(core.wait_for_event("login", "accepted", "true").empty());
    EXPECT_TRUE(core.events("call").empty());
    EXPECT_EQ(
        count_message(log_text(), ": Count <0> Processing line <host1 10 20 10.1.2.3> size <20>"),
        1);
    EXPECT_EQ(
        count_message(log_text(),
                      ": data_source <> is neither \"iptr\" nor \"pbx\": lines are only logged",
                      " Warn  : "),
        1)
        << log_text();
}

TEST_F(Feedcollect, MistypedDataSourceIsNamedOnceAtTheStart) {
    WYN::SimCore core(scenario(""));
    ASSERT_EQ(core.start(), 0) << core.error();
    // A misspelt source "ipt" behaves like no source at all, and with two lines the warning must
    // still appear only once.
    const RunResult r =
        run({"-c",
             config("data_source=ipt\ncore_port=" + std::to_string(core.port()) +
                    "\ncore_login=feeder\ncore_password=feeder-pw\n"),
             "-s", write("iptr.dat", "host1 10 20 10.1.2.3\nhost2 1 2 10.1.2.4\n")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_message(log_text(),
                            ": data_source <ipt> is neither \"iptr\" nor \"pbx\": lines are only "
                            "logged",
                            " Warn  : "),
              1)
        << log_text();
    EXPECT_TRUE(core.events("call").empty());
}

// A closed standard input would give its number to the socket to the core. No log file here:
// it would take that number first.
TEST_F(Feedcollect, StartedWithStandardInputClosedItSendsToTheCore) {
    WYN::SimCore core(scenario(""));
    ASSERT_EQ(core.start(), 0) << core.error();
    // Written without the fixture's config(), so no debug log is named; the closing line is
    // therefore read from standard error.
    const RunResult r = run(
        {"-c",
         write("feedcollect.cfg",
               "data_source=iptr\ncore_host=127.0.0.1\ncore_port=" + std::to_string(core.port()) +
                   "\ncore_login=feeder\ncore_password=feeder-pw\n"),
         "-s", write("iptr.dat", "host1 10 20 10.1.2.3\n")},
        feedtest::kClosedInput);
    EXPECT_EQ(r.status, 0) << r.err;
    // The one line must be sent and answered even though standard input was closed at start.
    EXPECT_EQ(closing_lines(r.err, 1, 0), 1) << r.err;
    const auto calls = core.events("call");
    ASSERT_EQ(calls.size(), 1u) << core.output();
    EXPECT_TRUE(WYN::SimCore::has(calls[0], "function", 21777));
    EXPECT_EQ(core.events("answer").size(), 1u);
}

TEST_F(Feedcollect, CoreFailuresEndTheRunWithStatus1) {
    const struct {
        const char* name;
        std::string faults;
        const char* worker_message;  // or empty
    } cases[] = {
        {"login refused", R"(, "faults": {"reject_login": true})",
         "UNIF[dexo]: [worker]: Unable to login; Reconnecting"},
        {"connection dropped after the ack",
         R"(, "faults": {"calls": {"rpc_iptr_records": {"fault": "close_after_ack"}}})", ""},
        {"answer cut off",
         R"(, "faults": {"calls": {"rpc_iptr_records": {"fault": "break_after", "k": 0}}})", ""},
        {"records refused by an access reject",
         R"(, "faults": {"calls": {"rpc_iptr_records": {"fault": "non_data", "code": 195}}})", ""},
        {"records answered by a packet of code 0",
         R"(, "faults": {"calls": {"rpc_iptr_records": {"fault": "raw",)"
         R"( "hex": ["0023000c0400000800000000"]}}})",
         ""},
    };
    // A new core per case, so no fault carries over from one case to the next.
    for (const auto& c : cases) {
        WYN::SimCore core(scenario(c.faults));
        ASSERT_EQ(core.start(), 0) << core.error();
        std::remove(debug_log().c_str());
        const RunResult r =
            run({"-c",
                 config("data_source=iptr\ncore_port=" + std::to_string(core.port()) +
                        "\ncore_login=feeder\ncore_password=feeder-pw\n"),
                 "-s", write("iptr.dat", "host1 10 20 10.1.2.3\nhost2 1 2 10.0.0.2\n")});
        EXPECT_EQ(r.status, 1) << c.name;
        const std::string log = log_text();
        // An empty worker_message skips this check; the reconnecting worker may log it more than
        // once, hence at least one.
        if (*c.worker_message != '\0') {
            EXPECT_GE(count_message(log, c.worker_message), 1) << c.name;
        }
        EXPECT_EQ(count_message(log, "UNIF: Exception while send data to wyn5_core", " ERROR : "),
                  1)
            << c.name << "\n"
            << log;
        EXPECT_EQ(
            count_message(log, ": Run ended at line 1: the records could not be sent to wyn5_core",
                          " ERROR : "),
            1)
            << c.name;
        EXPECT_EQ(count_message(log, ": Count <1> Processing line <host2 1 2 10.0.0.2> size <18>"),
                  0)
            << c.name << ": the run stops at the failed line";
    }
}

TEST_F(Feedcollect, SilentCoreEndsTheRunWithTheWaitNamed) {
    // Each wait for the core, and each record's call, ends after 1 s here (30 s as shipped).
    WYN::FullListener nobody;
    ASSERT_TRUE(nobody.ok());
    // Each case names the wait that must run out; unreachable sends the collector to the full
    // listener instead of the core.
    const struct {
        const char* name;
        std::string faults;
        const char* message;
        bool unreachable = false;  // core_port names a full accept queue
    } cases[] = {
        {"no connection", "",
         "UNIF[dexo]: Failed to open session: no connection to the core within 1 s", true},
        // The collector asks for no SSL; the accept names a type all the same.
        {"no answer to the TLS handshake", R"(, "ssl_type": 2, "faults": {"mute_at": "tls"})",
         "UNIF[dexo]: Failed to open session: no TLS handshake with the core within 1 s"},
        // Some 130 bytes, each sooner than a 50 ms poll.
        {"answer a byte every 15 ms",
         R"(, "functions": {"rpc_iptr_records": {"answer": [{"string": ")" + std::string(120, 'x') +
             R"("}]}},
            "faults": {"calls": {"rpc_iptr_records": {"fault": "trickle", "ms": 15}}})",
         "UNIF: No answer from wyn5_core within 1 s: waiting for the answer to rpc_iptr_records"},
        // No wait runs out: the call's bound ends it.
        {"data packets without end every 200 ms",
         R"(, "faults": {"calls": {"rpc_iptr_records": {"fault": "drip", "ms": 200}}})",
         "UNIF: No answer from wyn5_core within 1 s: waiting for the answer to rpc_iptr_records"},
        {"no session init", R"(, "faults": {"mute_at": "init"})",
         "UNIF[dexo]: Failed to open session: no answer from the core within 1 s"},
        {"no acknowledgment",
         R"(, "faults": {"calls": {"rpc_iptr_records": {"fault": "never_answer", "ack": false}}})",
         "UNIF: No answer from wyn5_core within 1 s: waiting for the acknowledgment of "
         "rpc_iptr_records"},
        {"no answer", R"(, "faults": {"calls": {"rpc_iptr_records": {"fault": "never_answer"}}})",
         "UNIF: No answer from wyn5_core within 1 s: waiting for the answer to rpc_iptr_records"},
        {"session init stalled after 2 bytes", R"(, "faults": {"init_hex": "c023"})",
         "UNIF[dexo]: Failed to open session: no answer from the core within 1 s"},
        {"answer stalled after 3 bytes",
         R"(, "faults": {"calls": {"rpc_iptr_records": {"fault": "raw", "hex": ["c82300"]}}})",
         "UNIF: No answer from wyn5_core within 1 s: waiting for the answer to rpc_iptr_records"},
    };
    // Set before the loop so that every child run inherits the 1-second bound.
    setenv("WYN_CORE_ANSWER_TIMEOUT", "1", 1);
    for (const auto& c : cases) {
        WYN::SimCore core(scenario(c.faults));
        ASSERT_EQ(core.start(), 0) << core.error();
        std::remove(debug_log().c_str());
        // The final argument bounds the whole run, well above the 1-second waits.
        const RunResult r = feedtest::run_program(
            kProgram,
            {"-c",
             config("data_source=iptr\ncore_port=" +
                    std::to_string(c.unreachable ? nobody.port() : core.port()) +
                    "\ncore_login=feeder\ncore_password=feeder-pw\n"),
             "-s", write("iptr.dat", "host1 10 20 10.1.2.3\nhost2 1 2 10.0.0.2\n")},
            scratch_, "", 120);
        EXPECT_EQ(r.status, 1) << c.name;
        const std::string log = log_text();
        // At least once, because the same wait may fail on more than one attempt; the closing "Run
        // ended" line must appear exactly once.
        EXPECT_GE(count_message(log, c.message, " ERROR : "), 1) << c.name << "\n" << log;
        EXPECT_EQ(
            count_message(log, ": Run ended at line 1: the records could not be sent to wyn5_core",
                          " ERROR : "),
            1)
            << c.name << "\n"
            << log;
    }
    unsetenv("WYN_CORE_ANSWER_TIMEOUT");
}

// Level-3 lines whose message begins with the text.
int errors_beginning(const std::string& log, const std::string& text) {
    // compare on a shorter message compares the whole message against text, so such a message
    // never counts.
    int n = 0;
    for (const auto& [prefix, message] : feedtest::log_lines(log))
        n += prefix == " ERROR : " && message.compare(0, text.size(), text) == 0;
    return n;
}

TEST_F(Feedcollect, HostileCoresEndTheRunWithTheWaitNamed) {
    // Cores that keep the link busy in ways no single wait ends. Each record's call ends
    // after 1 s here (30 s as shipped), so the run ends with its failure long before the
    // alarm (20 s here) and the core's own end (60 s).
    std::string long_lines;
    // 4000 lines of 1990 + 15 = 2005 characters, below the 2047 limit; about 8 MB in all, enough
    // to fill the socket toward a core that never reads.
    for (int i = 0; i < 4000; ++i) long_lines += std::string(1990, 'h') + " 10 20 10.1.2.3\n";
    const std::string two_lines = "host1 10 20 10.1.2.3\nhost2 1 2 10.0.0.2\n";
    // source is a reference to one of the two strings above, which outlive the loop.
    const struct {
        const char* name;
        std::string faults;  // of the simulated core; empty: the TLS core below
        const std::string& source;
        const char* message;  // a level-3 line begins with it
        const char* ended;    // the line the run ended at
    } cases[] = {
        // The first record's answer, then rc_data packets without end as fast as the socket
        // takes them: a packet is always waiting.
        {"flood of whole packets",
         R"(, "faults": {"calls": {"rpc_iptr_records": {"fault": "flood", "seconds": 60}}})",
         two_lines,
         "UNIF: No answer from wyn5_core within 1 s: waiting for the answer to rpc_iptr_records",
         "1"},
        // Each call answered ahead of time and nothing read: the lines pile up in the socket
        // until a write can go no further.
        {"core that answers and never reads",
         R"(, "faults": {"calls": {"rpc_iptr_records": {"fault": "deaf", "seconds": 60}}})",
         long_lines, "UNIF: Nothing taken by wyn5_core within 1 s: sending the ", ""},
        // TLS 1.2: a HelloRequest just before the first record's answer, then silence. The
        // client refuses it; the second record then waits for an ack that never comes.
        {"renegotiation asked", "", two_lines,
         "UNIF: No answer from wyn5_core within 1 s: waiting for the acknowledgment of "
         "rpc_iptr_records",
         "2"},
    };
    setenv("WYN_CORE_ANSWER_TIMEOUT", "1", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WYN::SimCore core(scenario(c.faults));
        // Built in every case but started only for the TLS case, where faults is empty.
        WYN::HostileTlsCore hostile(WYN::HostileTlsCore::Options::at(
            WYN::HostileTlsCore::Mode::renegotiate, 2, 0x5511, {}));
        // The collector is pointed at whichever core was started.
        int port = 0;
        if (c.faults.empty()) {
            ASSERT_EQ(hostile.start(), 0) << hostile.error();
            port = hostile.port();
        } else {
            ASSERT_EQ(core.start(), 0) << core.error();
            port = core.port();
        }
        std::remove(debug_log().c_str());
        const RunResult r =
            feedtest::run_program(kProgram,
                                  {"-c",
                                   config("data_source=iptr\ncore_port=" + std::to_string(port) +
                                          "\ncore_login=feeder\ncore_password=feeder-pw\n"),
                                   "-s", write("iptr.dat", c.source)},
                                  scratch_, "", 20);
        EXPECT_EQ(r.status, 1) << "-1: ended by the alarm";
        const std::string log = log_text();
        // On failure only the last 1500 characters of the log are shown, since the flood and the
        // long lines make it large.
        EXPECT_GE(errors_beginning(log, c.message), 1)
            << log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
        EXPECT_EQ(errors_beginning(log, std::string(": Run ended at line ") + c.ended), 1);
        if (c.faults.empty()) {
            // For the TLS case the hostile core must report that it carried out its request and
            // that the collector refused the renegotiation.
            const WYN::HostileTlsCore::Outcome out = hostile.wait_outcome(10000);
            EXPECT_TRUE(out.hostile);
            EXPECT_STREQ(WYN::HostileTlsCore::name_of(out.renegotiation), "refused");
        }
    }
    unsetenv("WYN_CORE_ANSWER_TIMEOUT");
}

}  // namespace
