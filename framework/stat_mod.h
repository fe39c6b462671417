// Per-object statistics: event and error counters for the current period and in total, the
// start and period-start times, and the reports written to the log at level 9.  The clock
// (seconds since 1970) is process-wide and can be replaced, so tests control uptime and periods.
#pragma once

#include <cstdint>
#include <string>

#include "framework/lock.h"
#include "framework/log_facility.h"

namespace WYN {

// The statistics clock; by default time(nullptr).  A null clock restores the default.
using StatClock = int32_t (*)();
void set_stat_clock(StatClock clock);
int32_t stat_now();

class StatMod : public LogFacility {
  public:
    using RehashHook = int (*)(StatMod*);

    explicit StatMod(const std::string& title);
    // Writes the final report.
    virtual ~StatMod();

    // Start time and period start become now; every counter becomes 0.
    void reset();
    int count_event();
    int count_error();
    // Logs the period's and the total counts and starts a new period; 0.
    int report();
    // The rehash hook when one is set, otherwise report().
    int rehash();
    void set_rehash_hook(RehashHook hook) { rehash_hook_ = hook; }
    // Logs uptime and totals, then reset(); 0.
    int final_report();

    int32_t start_time();
    int32_t period_start();
    int32_t period_events();
    int32_t period_errors();
    int32_t total_events();
    int32_t total_errors();

  private:
    // REQUIRES: stat_mutex_ held.
    void roll_period(int32_t now);

    int32_t start_time_ = 0;
    int32_t period_start_ = 0;
    Mutex stat_mutex_;
    RehashHook rehash_hook_ = nullptr;
    int32_t errors_ = 0;
    int32_t errors_total_ = 0;
    int32_t events_ = 0;
    int32_t events_total_ = 0;
};

}  // namespace WYN
