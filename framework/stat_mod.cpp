// Per-object statistics and their reports.
#include "framework/stat_mod.h"

#include <atomic>
#include <ctime>

#include "framework/logger.h"

namespace WYN {

namespace {

// Default clock: seconds since 1970 from time(nullptr), narrowed to 32 bits.
int32_t system_clock_seconds() {
    return static_cast<int32_t>(time(nullptr));
}

// The clock sits in a function-local static, so it is set up on first use whatever order other
// statics start in. It is atomic, so set_stat_clock and stat_now may run on different threads.
std::atomic<StatClock>& clock_slot() {
    static std::atomic<StatClock> slot{&system_clock_seconds};
    return slot;
}

}  // namespace

void set_stat_clock(StatClock clock) {
    // A null clock falls back to the default, so stat_now never calls through a null pointer.
    clock_slot().store(clock != nullptr ? clock : &system_clock_seconds);
}

int32_t stat_now() {
    return clock_slot().load()();
}

StatMod::StatMod(const std::string& title) : LogFacility(title) {
    reset();
}

StatMod::~StatMod() {
    final_report();
}

void StatMod::reset() {
    MutexLock hold(stat_mutex_);
    start_time_ = stat_now();
    period_start_ = start_time_;
    errors_ = errors_total_ = events_ = events_total_ = 0;
}

int StatMod::count_event() {
    MutexLock hold(stat_mutex_);
    ++events_;
    return 0;
}

int StatMod::count_error() {
    MutexLock hold(stat_mutex_);
    ++errors_;
    return 0;
}

// Folds the period counts into the totals and starts a new period; for example, events_ 3 and
// events_total_ 0 become 0 and 3.
void StatMod::roll_period(int32_t now) {
    errors_total_ += errors_;
    events_total_ += events_;
    errors_ = events_ = 0;
    period_start_ = now;
}

// The period counts are read before roll_period zeroes them, and the totals after it, so the
// totals include this period. The log call runs after unlock, outside stat_mutex_.
int StatMod::report() {
    ScopedLock hold(stat_mutex_);
    int32_t now = stat_now();
    // A period start of 1000000 and a now of 1000010 give "Stats for 10s."
    int32_t period_seconds = now - period_start_;
    int32_t uptime = now - start_time_;
    int32_t events = events_;
    int32_t errors = errors_;
    roll_period(now);
    int32_t events_total = events_total_;
    int32_t errors_total = errors_total_;
    hold.unlock();
    log_facility(this, L_STATS,
                 "\tStats for %ds. (uptime %d). Events: %d (all %d); Errors: %d (all %d)",
                 period_seconds, uptime, events, events_total, errors, errors_total);
    return 0;
}

int StatMod::rehash() {
    return rehash_hook_ != nullptr ? rehash_hook_(this) : report();
}

int StatMod::final_report() {
    ScopedLock hold(stat_mutex_);
    int32_t now = stat_now();
    roll_period(now);
    int32_t uptime = now - start_time_;
    int32_t events_total = events_total_;
    int32_t errors_total = errors_total_;
    hold.unlock();
    // Hours are not wrapped at 24: an uptime of 90061 gives 25:01:01, and 3725 gives 01:02:05.
    log_facility(this, L_STATS, "\tStats: Uptime: %02d:%02d:%02d. Events: %d; Errors: %d",
                 uptime / 3600, uptime / 60 % 60, uptime % 60, events_total, errors_total);
    // reset() takes stat_mutex_ itself, so it runs only after the unlock.
    reset();
    return 0;
}

int32_t StatMod::start_time() {
    MutexLock hold(stat_mutex_);
    return start_time_;
}

int32_t StatMod::period_start() {
    MutexLock hold(stat_mutex_);
    return period_start_;
}

int32_t StatMod::period_events() {
    MutexLock hold(stat_mutex_);
    return events_;
}

int32_t StatMod::period_errors() {
    MutexLock hold(stat_mutex_);
    return errors_;
}

int32_t StatMod::total_events() {
    MutexLock hold(stat_mutex_);
    return events_total_;
}

int32_t StatMod::total_errors() {
    MutexLock hold(stat_mutex_);
    return errors_total_;
}

}  // namespace WYN
