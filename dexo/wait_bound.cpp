// The end of one wait for the core.
#include "dexo/wait_bound.h"

#include <ctime>

namespace WYN {

long WaitBound::now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

WaitBound::WaitBound(int timeout_seconds, long end_ms) {
    if (timeout_seconds > 0) {
        end_ms_ = now_ms() + static_cast<long>(timeout_seconds) * 1000;
    }
    if (end_ms > 0 && (end_ms_ == 0 || end_ms < end_ms_)) {
        end_ms_ = end_ms;
    }
}

bool WaitBound::ran_out() const {
    return end_ms_ != 0 && now_ms() >= end_ms_;
}

int WaitBound::poll_ms() const {
    if (end_ms_ == 0) {
        return poll_step_ms;
    }
    const long left = end_ms_ - now_ms();
    if (left <= 0) {
        return 0;
    }
    return left < poll_step_ms ? static_cast<int>(left) : poll_step_ms;
}

}  // namespace WYN
