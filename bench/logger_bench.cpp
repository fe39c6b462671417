// Log lines per second written to a file by the process-wide Logger, from 1 and 8 threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "framework/logger.h"

namespace {

std::string bench_log_path() {
    static std::string path = [] {
        char pattern[] = "/tmp/wyn_logger_bench_XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) {
            close(fd);
        }
        return std::string(pattern);
    }();
    return path;
}

// A fresh file for each run, so that it does not grow without bound.
void attach_file(const benchmark::State&) {
    unlink(bench_log_path().c_str());
    WYN::Logger::instance()->set_stream(7, bench_log_path().c_str(), 1);
}

void detach_file(const benchmark::State&) {
    WYN::Logger::instance()->set_stream(7, "/dev/null", 1);
    unlink(bench_log_path().c_str());
}

void BM_LogLineToFile(benchmark::State& state) {
    WYN::LogFacility facility("Bench");
    int64_t line = 0;
    for (auto _ : state) {
        WYN::log_facility(&facility, WYN::L_INFO, "line %lld from thread %d with a %s",
                          static_cast<long long>(line++), state.thread_index(),
                          "payload of typical length for one of the tools' messages");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineToFile)
    ->Setup(attach_file)
    ->Teardown(detach_file)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
