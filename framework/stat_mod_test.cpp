// Statistics and module base with the clock under the test's control.
#include "framework/stat_mod.h"

#include <gtest/gtest.h>

#include <atomic>

#include "framework/log_capture.h"
#include "framework/mod_map.h"
#include "framework/mod_top.h"

namespace WYN {
namespace {

// Fixed start time; the tests advance it by adding seconds.
std::atomic<int32_t> fake_now{1000000};
int32_t fake_clock() {
    return fake_now.load();
}

class StatModTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_now = 1000000;
        set_stat_clock(&fake_clock);
    }
    // A null clock restores time(nullptr), so later tests see the real clock.
    void TearDown() override { set_stat_clock(nullptr); }
};

// Three events and one error over 10s give the first line. Two more events over 20s give a period
// of 20, an uptime of 30 and 5 events in all.
TEST_F(StatModTest, ReportsCountPeriodsAndTotals) {
    LogCapture log;
    StatMod stats("Counter");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stats.count_event(), 0);
    }
    EXPECT_EQ(stats.count_error(), 0);
    fake_now += 10;
    EXPECT_EQ(stats.report(), 0);
    stats.count_event();
    stats.count_event();
    fake_now += 20;
    stats.rehash();  // no hook: a report
    EXPECT_EQ(stats.period_events(), 0);
    EXPECT_EQ(stats.total_events(), 5);
    // After the roll, the period start equals the current fake time.
    EXPECT_EQ(stats.period_start(), fake_now.load());
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Counter: \tStats for 10s. (uptime 10). Events: 3 (all 3); Errors: 1 (all 1)",
                  "Counter: \tStats for 20s. (uptime 30). Events: 2 (all 5); Errors: 0 (all 1)"}));
    // The full log line carries a prefix that messages() leaves out.
    EXPECT_EQ(log.lines().at(0).substr(0, 9), "-Stats : ");
}

TEST_F(StatModTest, FinalReportShowsUptimeAndTotals) {
    const struct {
        int32_t seconds;
        int events;
        int errors;
        const char* message;
    } cases[] = {
        {3725, 10, 2, "Final: \tStats: Uptime: 01:02:05. Events: 10; Errors: 2"},
        {0, 0, 0, "Final: \tStats: Uptime: 00:00:00. Events: 0; Errors: 0"},
        {90061, 1, 0, "Final: \tStats: Uptime: 25:01:01. Events: 1; Errors: 0"},
    };
    // Each StatMod lives in an inner scope, so its destructor writes the final report when the
    // scope closes, after the clock has moved by c.seconds.
    for (const auto& c : cases) {
        LogCapture log;
        {
            StatMod stats("Final");
            for (int i = 0; i < c.events; ++i) {
                stats.count_event();
            }
            for (int i = 0; i < c.errors; ++i) {
                stats.count_error();
            }
            fake_now += c.seconds;
        }
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
    }
}

// Two errors in two periods: report() folds the first into the total and final_report() folds the
// second, so 2 errors show over 10s. The reset that follows zeroes the totals and moves start_time
// to now.
TEST_F(StatModTest, FinalReportIncludesEarlierPeriodsAndResets) {
    LogCapture log;
    StatMod stats("Roll");
    stats.count_error();
    fake_now += 5;
    stats.report();
    stats.count_error();
    fake_now += 5;
    // Drops the first report, so only the final line is compared.
    log.clear();
    stats.final_report();
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Roll: \tStats: Uptime: 00:00:10. Events: 0; Errors: 2"});
    EXPECT_EQ(stats.total_errors(), 0);
    EXPECT_EQ(stats.start_time(), fake_now.load());
}

int hook_calls = 0;
int counting_hook(StatMod*) {
    ++hook_calls;
    // 7 is neither 0 nor a report result, so the test can see rehash pass the hook's value
    // through.
    return 7;
}

int init_result = 0;
int init_calls = 0;
int record_init(ModTop* module, ModMap*) {
    ++init_calls;
    // The test counts an error before init, so this check holds only if init has cleared the
    // period counters before calling back.
    EXPECT_EQ(module->period_errors(), 0);
    return init_result;
}

int cleanup_calls = 0;
int record_cleanup(ModTop* module, ModMap*) {
    ++cleanup_calls;
    // init set the owner to the registry, yet at cleanup the callback must see it null.
    EXPECT_EQ(module->owner(), nullptr);
    return 3;
}

TEST_F(StatModTest, ModuleKeyCallbacksAndRehashHook) {
    // With an empty key, the title serves as the key.
    EXPECT_EQ(ModTop("Title Only", "").key(), "Title Only");
    LogCapture log;
    ModTop module("Pool", "dba:ctx");
    EXPECT_EQ(module.key(), "dba:ctx");
    EXPECT_STREQ(module.name(), "Pool");
    // Without a callback, init returns 0.
    EXPECT_EQ(module.init(nullptr), 0);

    ModMap* registry = ModMap::instance();
    module.set_init_callback(&record_init);
    module.set_cleanup_callback(&record_cleanup);
    module.count_error();
    fake_now += 50;
    init_result = 4;
    EXPECT_EQ(module.init(registry), 4);
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(module.owner(), registry);
    EXPECT_EQ(module.start_time(), fake_now.load());

    log.clear();
    module.count_event();
    fake_now += 2;
    // The cleanup callback's 3 comes back, and a report is logged. Its uptime is 2 because init
    // restarted the clock count.
    EXPECT_EQ(module.cleanup(registry), 3);
    EXPECT_EQ(cleanup_calls, 1);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "Pool: \tStats for 2s. (uptime 2). Events: 1 (all 1); Errors: 0 (all 0)"});

    module.set_rehash_hook(&counting_hook);
    log.clear();
    EXPECT_EQ(module.rehash(), 7);
    EXPECT_EQ(hook_calls, 1);
    // With a hook set, rehash calls only the hook, so nothing is logged.
    EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace WYN
