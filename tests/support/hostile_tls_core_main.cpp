// hostile_tls_core: the hostile TLS core as a program, for tests that run the web programs
// under a web server. It prints "listening on PORT", writes the port to --port-file, and
// once the connection that turned hostile has ended (or --seconds and a margin have passed,
// or on SIGTERM) writes its outcome to --outcome-file as one JSON line and exits 0.
//
//   hostile_tls_core --mode renegotiate|key_update|behind_answer --ssl-type 1|2|3
//       [--before STEP,...] [--behind STEP,...] [--reads-on 1] [--header-bytes N]
//       [--login-type N] [--cert PEM --key PEM] --hostile FUNCTION
//       [--answer FUNCTION=i:1,s:text ...] [--seconds N] [--port-file F] [--outcome-file F]
// Function ids are read as C integers ("0x4305", "-0x4006"); the steps behind the answer are
// named as in HostileTlsCore::Behind ("hello_request,close_notify"); --reads-on 1 makes the core
// read on behind them as one that waits for the terminate; --header-bytes is how much of a
// message's header the *_header_part steps send (1 to 3, 3 when not given).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/hostile_tls_core.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

int usage(const char* why) {
    std::fprintf(stderr, "hostile_tls_core: %s\n", why);
    return 2;
}

bool parse_answer(const std::string& arg, WYN::HostileTlsCore::Options* o) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos)
        return false;
    std::vector<WYN::HostileTlsCore::Item>& items =
        o->answers[static_cast<int>(std::strtol(arg.substr(0, eq).c_str(), nullptr, 0))];
    size_t pos = eq + 1;
    while (pos < arg.size()) {
        size_t comma = arg.find(',', pos);
        if (comma == std::string::npos)
            comma = arg.size();
        WYN::HostileTlsCore::Item item;
        if (!WYN::HostileTlsCore::Item::parse(arg.substr(pos, comma - pos), &item))
            return false;
        items.push_back(item);
        pos = comma + 1;
    }
    return true;
}

bool parse_steps(const std::string& arg, std::vector<WYN::HostileTlsCore::Behind>* steps) {
    size_t pos = 0;
    while (pos <= arg.size()) {
        size_t comma = arg.find(',', pos);
        if (comma == std::string::npos)
            comma = arg.size();
        WYN::HostileTlsCore::Behind step;
        if (!WYN::HostileTlsCore::parse_behind(arg.substr(pos, comma - pos), &step))
            return false;
        steps->push_back(step);
        pos = comma + 1;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    WYN::HostileTlsCore::Options o;
    std::string port_file, outcome_file;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return usage(("no value after " + a).c_str());
        const std::string v = argv[++i];
        if (a == "--mode" && (v == "renegotiate" || v == "key_update"))
            o.mode = v == "renegotiate" ? WYN::HostileTlsCore::Mode::renegotiate
                                        : WYN::HostileTlsCore::Mode::key_update;
        else if (a == "--mode" && v == "behind_answer")
            o.mode = WYN::HostileTlsCore::Mode::behind_answer;
        else if (a == "--behind" || a == "--before") {
            if (!parse_steps(v, a == "--behind" ? &o.behind : &o.before))
                return usage(("bad steps " + v).c_str());
        } else if (a == "--reads-on")
            o.reads_on = v == "1";
        else if (a == "--header-bytes")
            o.header_bytes = std::atoi(v.c_str());
        else if (a == "--ssl-type")
            o.ssl_type = std::atoi(v.c_str());
        else if (a == "--login-type")
            o.login_type = std::atoi(v.c_str());
        else if (a == "--cert")
            o.cert = v;
        else if (a == "--key")
            o.key = v;
        else if (a == "--hostile")
            o.hostile_function = static_cast<int>(std::strtol(v.c_str(), nullptr, 0));
        else if (a == "--answer") {
            if (!parse_answer(v, &o))
                return usage(("bad answer " + v).c_str());
        } else if (a == "--seconds")
            o.seconds = std::atoi(v.c_str());
        else if (a == "--port-file")
            port_file = v;
        else if (a == "--outcome-file")
            outcome_file = v;
        else
            return usage(("unknown option " + a + " " + v).c_str());
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    signal(SIGPIPE, SIG_IGN);
    WYN::HostileTlsCore core(o);
    if (core.start() != 0)
        return usage(core.error().c_str());
    if (!port_file.empty()) {
        const std::string tmp = port_file + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (f == nullptr || std::fprintf(f, "%d\n", core.port()) < 0 || std::fclose(f) != 0 ||
            std::rename(tmp.c_str(), port_file.c_str()) != 0)
            return usage("port file not written");
    }
    std::printf("listening on %d\n", core.port());
    std::fflush(stdout);
    for (int waited = 0; !g_stop && !core.ended() && waited < (o.seconds + 10) * 10; ++waited)
        core.wait_outcome(100);
    const bool ended = core.ended();
    const WYN::HostileTlsCore::Outcome out = core.wait_outcome(0);
    core.stop();
    if (!outcome_file.empty()) {
        FILE* f = std::fopen(outcome_file.c_str(), "w");
        if (f != nullptr) {
            std::fprintf(f,
                         "{\"hostile\":%s,\"ended\":%s,\"renegotiation\":\"%s\","
                         "\"key_updates\":%ld,\"client_hung_up\":%s,\"terminated\":%s}\n",
                         out.hostile ? "true" : "false", ended ? "true" : "false",
                         WYN::HostileTlsCore::name_of(out.renegotiation), out.key_updates,
                         out.client_hung_up ? "true" : "false", out.terminated ? "true" : "false");
            std::fclose(f);
        }
    }
    return 0;
}
