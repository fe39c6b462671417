// Dexo client against the simulated core over loopback: a whole connection per iteration
// (open with login, one call, close) in the clear and over anonymous TLS, and one answer of
// 100,000 records read item by item, with the process's peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dexo/dexo_client.h"
#include "tests/support/sim_core.h"

namespace {

constexpr int big_records = 100000;

std::string big_scenario() {
    std::string s = R"({"web_account": {"login": "web", "password": "web-pw"},
        "ssl_type": 2, "settings": {"web_lang": "en"},
        "subscribers": [{"login": "plain", "password": "pw", "ssl_type": 0}],
        "functions": {"rpc_accounts_list": {"answer": [{"int": )";
    s += std::to_string(big_records) + "}";
    for (int i = 0; i < big_records; ++i) {
        s += R"(,{"int":)" + std::to_string(i) + R"(},{"double":12.5},{"double":-3.25})";
    }
    s += "]}}}";
    return s;
}

// One core for the whole run, with TLS files made once.
WYN::SimCore& core() {
    static WYN::SimCore* c = [] {
        const char* build = getenv("WYN_BUILD_DIR");
        std::string dir = std::string(build ? build : "/tmp") + "/dexo-bench-tls";
        WYN::SimCore::Tls tls;
        if (WYN::SimCore::make_tls_files(dir, &tls) != 0) {
            fprintf(stderr, "cannot make TLS files in %s\n", dir.c_str());
            exit(1);
        }
        auto* sc = new WYN::SimCore(big_scenario(), tls);
        if (sc->start() != 0) {
            fprintf(stderr, "simulated core: %s\n", sc->error().c_str());
            exit(1);
        }
        return sc;
    }();
    return *c;
}

long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Login, rpc_get_setting, close: plain (account without SSL) or anonymous TLS (type 2).
void BM_OpenCallClose(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    const uint16_t port = static_cast<uint16_t>(core().port());
    for (auto _ : state) {
        WYN::DexoClient c("127.0.0.1", port);
        int rc = tls ? c.login("web", "web-pw", nullptr) : c.login("plain", "pw", nullptr);
        if (rc != 0) {
            state.SkipWithError("login failed");
            break;
        }
        c.call(0x4404);
        c.put_string("web_lang");
        c.send();
        benchmark::DoNotOptimize(c.get_int());
        benchmark::DoNotOptimize(c.get_string());
        c.end_call();
        c.close_session();
    }
    state.SetLabel(tls ? "anonymous TLS 1.2" : "plain");
}
BENCHMARK(BM_OpenCallClose)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The collector's pattern on one open session: one rpc_iptr_records call per record (a count
// packet, a record packet, the answer). Small writes before a read: this is what TCP_NODELAY is
// for.
void BM_IptrRecordPerCall(benchmark::State& state) {
    WYN::DexoClient c("127.0.0.1", static_cast<uint16_t>(core().port()));
    if (c.login("plain", "pw", nullptr) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    const int address = WYN::DexoClient::client_ip_word("10.1.2.3");
    for (auto _ : state) {
        c.call(0x5511);
        c.put_int(1);
        c.send();
        c.put_string("host");
        c.put_int(address);
        c.put_int(100);
        c.put_int(200);
        c.send();
        c.end_call();
    }
    c.close_session();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IptrRecordPerCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 100,000 records of (int, double, double) in one answer, read item by item.
void BM_LargeAnswer(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    const uint16_t port = static_cast<uint16_t>(core().port());
    long before = peak_rss_kb();
    for (auto _ : state) {
        WYN::DexoClient c("127.0.0.1", port);
        if ((tls ? c.login("web", "web-pw", nullptr) : c.login("plain", "pw", nullptr)) != 0) {
            state.SkipWithError("login failed");
            break;
        }
        c.call(-0x4055);
        int n = c.get_int();
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            sum += c.get_int();
            sum += c.get_double();
            sum += c.get_double();
        }
        benchmark::DoNotOptimize(sum);
        c.end_call();
        c.close_session();
        if (n != big_records) {
            state.SkipWithError("short answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * big_records);
    state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
    state.counters["rss_growth_kb"] = static_cast<double>(peak_rss_kb() - before);
    state.SetLabel(tls ? "anonymous TLS 1.2" : "plain");
}
BENCHMARK(BM_LargeAnswer)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
