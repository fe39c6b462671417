// The end of one wait for the core, and the step of every loop that waits on its socket.
#include "dexo/wait_bound.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace WYN {

long WaitBound::now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

long WaitBound::end_after(int seconds) {
    return seconds > 0 ? now_ms() + static_cast<long>(seconds) * 1000 : 0;
}

long WaitBound::earlier(long a_ms, long b_ms) {
    if (a_ms <= 0) {
        return b_ms > 0 ? b_ms : 0;
    }
    return b_ms > 0 && b_ms < a_ms ? b_ms : a_ms;
}

bool WaitBound::ended() const {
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

WaitBound::Step WaitBound::step(int fd, short events, bool blocked, short* revents) const {
    if (revents != nullptr) {
        *revents = 0;
    }
    // The end first: a socket that always has something must not keep the wait going.
    if (ended()) {
        return Step::ran_out;
    }
    if (!blocked) {
        return Step::ready;
    }
    if (fd < 0) {
        return Step::failed;
    }
    pollfd p{};
    p.fd = fd;
    p.events = events;
    const int r = ::poll(&p, 1, poll_ms());
    if (r < 0) {
        return errno == EINTR ? Step::again : Step::failed;
    }
    if (r == 0) {
        return Step::again;
    }
    if (revents != nullptr) {
        *revents = p.revents;
    }
    if (p.revents & events) {
        return Step::ready;
    }
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? Step::failed : Step::again;
}

}  // namespace WYN
