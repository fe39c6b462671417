// The collector's per-record work without the network: parsing a pbx line with date, time and
// duration formats, and packing and unpacking an Accounting-Request with its authenticators.
#include <benchmark/benchmark.h>

#include <vector>

#include "feedcollect/feedcollect.h"
#include "feedcollect/radius_packet.h"
#include "framework/logger.h"

namespace {

// Sends the process-wide logger to /dev/null; each benchmark calls this first, so no log file is
// written while it is timed.
void quiet() {
    WYN::Logger::instance()->set_stream(7, "/dev/null", 1);
}

void BM_ParsePbxLine(benchmark::State& state) {
    quiet();
    // Only the delimiter and pbx_time are set; every other position keeps the value pbx_pos starts
    // with.
    pbx_pos pos;
    pos.pbx_delimiter = ";";
    pos.pbx_time = 5;
    const std::string line = "1001;2002;00:01:05;session-42;25.12.2009;10:20:30";
    for (auto _ : state) {
        std::vector<TelRecord> records;
        feedcollect::parse_pbx(line, records, pos, "%D.%N.%Y", "%H:%M:%S", "%H:%M:%S");
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParsePbxLine);

// Code 4 is a RADIUS Accounting-Request, and attribute 40 with value 2 makes it a Stop. The
// session time 65 is the pbx line's duration 00:01:05 (1 × 60 + 5).
void fill(Radius::RadiusPacket& p) {
    p.set_code(4);
    p.add_string(0, 32, "feedcollect");
    p.add_int(0, 5, 0);
    p.add_string(0, 30, "2002");
    p.add_string(0, 31, "1001");
    p.add_int(0, 40, 2);
    p.add_string(0, 44, "session-42");
    p.add_int(0, 46, 65);
    p.add_string(9, 24, "session-42");
    p.add_string(9, 25, "h323-setup-time=*10:20:30.000 UTC Fri Dec 25 2009");
}

void BM_PackAccountingStop(benchmark::State& state) {
    quiet();
    Radius::RadiusPacket p;
    fill(p);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        p.pack_accounting("bench-secret", out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackAccountingStop);

void BM_UnpackAccountingStop(benchmark::State& state) {
    quiet();
    Radius::RadiusPacket p;
    fill(p);
    std::vector<uint8_t> bytes;
    // Packed once before the loop, with the same secret, so only unpack is timed.
    p.pack_accounting("bench-secret", bytes);
    for (auto _ : state) {
        // A new packet each pass, so every unpack starts from an empty packet.
        Radius::RadiusPacket in;
        benchmark::DoNotOptimize(in.unpack(bytes.data(), bytes.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnpackAccountingStop);

}  // namespace

BENCHMARK_MAIN();
