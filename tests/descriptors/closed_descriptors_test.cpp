// All eight programs started with one of the descriptors 0, 1 and 2 closed, as a supervisor or a
// careless shell may start them. A program that let the next file or socket it opens take that
// number would read its link as standard input, or write its output or its diagnostics into
// its log file or into its link to the core. Each program runs a request that opens its log
// file or its link before it writes to the descriptor: the tools fail at the database's login
// after their banner, the web programs get an answer from the core that does not parse while
// their link is open, and the collector reads its lines from standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dbaccess/testing/test_db.h"
#include "tests/support/sim_core.h"
#include "tests/tools/tool_process.h"

namespace WYN {
namespace {

using testing::BillingDb;
using testing::ConfigLines;
using testing::ScratchDir;
using testing::Server;

struct ProgramRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;  // standard output; empty when descriptor 1 was closed
    std::string err;  // standard error; empty when descriptor 2 was closed
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs program with args in dir, with the test's environment and env on top. Standard input
// reads input, standard output and error go to files of the directory scratch; then
// descriptor closed is closed. A program still running after a minute is ended by SIGALRM.
ProgramRun run_with_closed(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& dir,
                           const std::string& input, int closed, const std::string& scratch) {
    const std::string out_path = scratch + "/stdout", err_path = scratch + "/stderr";
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        return ProgramRun();
    if (pid == 0) {
        const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close(closed);
        for (const auto& v : env) setenv(v.first.c_str(), v.second.c_str(), 1);
        alarm(60);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ProgramRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = closed == 1 ? "" : read_text(out_path);
    run.err = closed == 2 ? "" : read_text(err_path);
    return run;
}

// The lines of text that are not log lines (a level's prefix, then the time), one a line.
// Blank lines pass: each frame of a logged backtrace is followed by one.
std::string not_log_lines(const std::string& text) {
    static const char* const prefixes[] = {
        "*EMERG : ", "*ALERT : ", "*CRIT  : ", " ERROR : ", " Warn  : ",
        " Notice: ", " Info  : ", "?Debug : ", "?Trace : ", "-Stats : "};
    std::string wrong;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        bool logged = false;
        for (const char* p : prefixes) logged |= line.compare(0, 9, p) == 0 && line.size() >= 25;
        if (!logged && !line.empty())
            wrong += line + "\n";
    }
    return wrong;
}

// The ledger lines of event ev.
std::vector<std::string> events(const std::vector<std::string>& lines, const std::string& ev) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (SimCore::has(line, "ev", SimCore::json_quote(ev)))
            out.push_back(line);
    return out;
}

// How many ledger lines of event ev hold "key":value.
int count(const std::vector<std::string>& lines, const std::string& ev, const std::string& key,
          const std::string& json_value) {
    int n = 0;
    for (const std::string& line : events(lines, ev)) n += SimCore::has(line, key, json_value);
    return n;
}

// Answers whose items come in an rc_data packet without attr_end, followed by a packet header
// whose length is shorter than the header itself: while it reads on for the answer's end, the
// client writes "Bad parse header" to standard error with its link still open.
// The graph: the int 0 and one byte of image.
const char kGraphAnswer[] =
    R"({"fault": "raw", "hex": ["c823001105000008000000000500000589", "c8230002"]})";
// The card: the int 1, a refusal.
const char kCardAnswer[] = R"({"fault": "raw", "hex": ["c823000c0500000800000001", "c8230002"]})";
const char kSession[] = "0a0b0c0d0e0f101112131415161718ff";
const char kCardKey[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const char kPageHead[] = "Content-Type: text/html; charset=UTF-8\nCache-Control: no-store\n";

std::string web_scenario(const std::string& faults) {
    return std::string(R"({"web_account": {"login": "webservice", "password": "web-secret",
                                           "login_type": 0},
  "subscribers": [{"login": "alice", "password": "a", "login_type": 3}],
  "sessions": [{"skey": ")") +
           kSession + R"(", "login": "alice"}],
  "cards": [{"user": "card1", "password": "card1-pw", "start": 1700000000, "now": 1700000125,
             "end": 1700004125, "balance": 12.5, "address": "10.20.30.40"}],
  "faults": {"calls": )" +
           faults + "}}";
}

// One program's request and what it must write, whichever descriptor was closed.
struct Program {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string dir;
    std::string input;
    SimCore* core;  // the core it talks to, or null
    std::function<void(const ProgramRun&, int closed, const std::vector<std::string>& ledger)>
        check;
};

TEST(ClosedStandardDescriptors, EveryProgramKeepsItsFilesAndLinksOffTheClosedOne) {
    if (!testing::require_server(Server::mysql))
        return;
    ScratchDir scratch("closed_descriptors");
    const std::string input = scratch.file("input");
    std::ofstream(input) << "host1 10 20 10.1.2.3\n";

    std::vector<Program> programs;

    // The tools: the banner first, then the log file opens, then the database refuses the login.
    BillingDb billing(Server::mysql, testing::current_test_hint());
    const std::string refused =
        billing.write_config("refused.cfg", ConfigLines{{"database_password", "wrong"}});
    const struct {
        const char* tool;
        const char* banner;
    } tools[] = {
        {"slinkaudit", "WYN5 Billing System periodic_service_links table check utility"},
        {"filterconv", "WYN5 Billing System firewall rules conversion tool"},
        {"billaudit", "WYN5 Billing System invoice tables check utility"},
        {"ledgerport", "WYN5 Billing System 1C integration system database conversion tool"},
    };
    for (const auto& t : tools) {
        const std::string tool = t.tool, banner = t.banner;
        const std::string log = billing.dir() + "/" + tool + ".log";
        // ledgerport reaches the billing database and then fails at the integration one.
        const std::vector<std::string> args =
            tool == "ledgerport"
                ? std::vector<std::string>{"-s", "-c", refused, "-u", billing.config(), "-l", log}
                : std::vector<std::string>{"-f", "-c", refused, "-l", log};
        programs.push_back(
            {tool,
             std::string(WYN_TOOL_BIN_DIR) + "/" + tool,
             args,
             {},
             billing.dir(),
             input,
             nullptr,
             [banner, log](const ProgramRun& r, int closed, const std::vector<std::string>&) {
                 EXPECT_EQ(r.status, 1);
                 if (closed != 1) {
                     EXPECT_EQ(r.out, banner + "\n");
                 }
                 if (closed != 2) {
                     EXPECT_EQ(r.err, "Failed. See " + log + " for details\n");
                 }
                 const std::string text = read_text(log);
                 EXPECT_NE(text, "");
                 EXPECT_EQ(not_log_lines(text), "");
                 std::remove(log.c_str());
             }});
    }

    // The collector reads its lines from standard input and sends them to the core.
    SimCore feed_core(R"({"subscribers": [{"login": "feeder", "password": "feeder-pw",
                                           "login_type": 0}]})");
    ASSERT_EQ(feed_core.start(), 0) << feed_core.error();
    const std::string feed_config = scratch.file("feedcollect.cfg");
    std::ofstream(feed_config) << "data_source=iptr\ncore_host=127.0.0.1\ncore_port="
                               << feed_core.port()
                               << "\ncore_login=feeder\ncore_password=feeder-pw\n";
    programs.push_back(
        {"feedcollect",
         WYN_FEEDCOLLECT_BIN,
         {"-c", feed_config, "-s", "-"},
         {{"TZ", "UTC"}},
         scratch.path(),
         input,
         &feed_core,
         [](const ProgramRun& r, int closed, const std::vector<std::string>& ledger) {
             // Started with standard input closed, it reads /dev/null: no lines.
             const int lines = closed == 0 ? 0 : 1;
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(r.out, "");
             if (closed != 2) {
                 EXPECT_EQ(not_log_lines(r.err), "");
                 EXPECT_NE(r.err.find(": Lines sent:<" + std::to_string(lines) + ">"),
                           std::string::npos)
                     << r.err;
             }
             EXPECT_EQ(count(ledger, "call", "function", "21777"), lines);
             EXPECT_EQ(events(ledger, "error"), std::vector<std::string>());
         }});

    // The web programs, each against a core whose answer to its first call does not parse.
    const std::string web_config = scratch.file("web5.cfg");
    const std::map<std::string, std::string> cgi = {
        {"REQUEST_METHOD", "GET"},        {"REMOTE_ADDR", "10.1.2.3"},
        {"HTTP_HOST", "127.0.0.1:8080"},  {"WYN5_WEB_CONFIG", web_config},
        {"WYN_CORE_ANSWER_TIMEOUT", "1"}, {"TZ", "UTC"}};
    SimCore graph_core(web_scenario(std::string(R"({"rpc_traffic_graph": )") + kGraphAnswer + "}"));
    SimCore card_core(web_scenario(std::string(R"({"rpc_card_authorize": )") + kCardAnswer + "}"));
    ASSERT_EQ(graph_core.start(), 0) << graph_core.error();
    ASSERT_EQ(card_core.start(), 0) << card_core.error();
    auto web_env = [&cgi](const std::string& program, const std::string& query) {
        std::map<std::string, std::string> env = cgi;
        env["QUERY_STRING"] = query;
        env["SCRIPT_NAME"] = "/" + program;
        env["REQUEST_URI"] = "/" + program + "?" + query;
        return env;
    };
    // selfcare's graph: the image header goes out once the session is restored, while the link
    // is still open.
    programs.push_back(
        {"selfcare",
         WYN_SELFCARE_BIN,
         {},
         web_env("selfcare", std::string("cmd=graph&skey=") + kSession),
         WYN_WEB_DIR,
         input,
         &graph_core,
         [](const ProgramRun& r, int closed, const std::vector<std::string>& ledger) {
             EXPECT_EQ(r.status, 1);
             if (closed != 1) {
                 EXPECT_EQ(r.out, "Content-Type: image/png\r\n\r\n");
             }
             if (closed != 2) {
                 EXPECT_NE(r.err.find("\nBad parse header\n"), std::string::npos) << r.err;
             }
             EXPECT_EQ(count(ledger, "restore", "accepted", "true"), 1);
             EXPECT_EQ(count(ledger, "answer", "function", std::to_string(-0x4016)), 1);
             EXPECT_EQ(events(ledger, "error"), std::vector<std::string>());
         }});
    // webgate's card login and cardwatch's status page: the web service session, then the card.
    const struct {
        const char* program;
        const char* path;
        std::string query;
    } card_pages[] = {
        {"webgate", WYN_WEBGATE_BIN, "cmd=card_login&login=card1&password=card1-pw"},
        {"cardwatch", WYN_CARDWATCH_BIN, std::string("skey=") + kCardKey},
    };
    for (const auto& p : card_pages) {
        programs.push_back(
            {p.program,
             p.path,
             {},
             web_env(p.program, p.query),
             WYN_WEB_DIR,
             input,
             &card_core,
             [](const ProgramRun& r, int closed, const std::vector<std::string>& ledger) {
                 EXPECT_EQ(r.status, 0);
                 if (closed != 1) {
                     EXPECT_EQ(r.out.compare(0, sizeof kPageHead - 1, kPageHead), 0) << r.out;
                     EXPECT_EQ(r.out.find("Location:"), std::string::npos) << r.out;
                 }
                 if (closed != 2) {
                     EXPECT_NE(r.err.find("\nBad parse header\n"), std::string::npos) << r.err;
                 }
                 EXPECT_EQ(count(ledger, "login", "accepted", "true"), 1);
                 EXPECT_EQ(count(ledger, "answer", "function", "17157"), 1);
                 EXPECT_EQ(events(ledger, "error"), std::vector<std::string>());
             }});
    }

    for (const Program& p : programs) {
        // The web programs' settings name the core of the program that runs next.
        std::ofstream(web_config, std::ios::trunc)
            << "core_host = 127.0.0.1\ncore_port = " << (p.core != nullptr ? p.core->port() : 0)
            << "\nweb_login = webservice\nweb_password = web-secret\nweb_lang = 'en'\n";
        for (const int closed : {0, 1, 2}) {
            SCOPED_TRACE(p.name + " started with descriptor " + std::to_string(closed) + " closed");
            const size_t before = p.core != nullptr ? p.core->ledger().size() : 0;
            const ProgramRun r =
                run_with_closed(p.path, p.args, p.env, p.dir, p.input, closed, scratch.path());
            const std::vector<std::string> ledger =
                p.core != nullptr ? p.core->lines_once_closed(before) : std::vector<std::string>();
            p.check(r, closed, ledger);
        }
    }
}

}  // namespace
}  // namespace WYN
