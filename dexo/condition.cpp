// Condition variable with whole-second timed waits.
#include "dexo/condition.h"

#include <cerrno>
#include <ctime>

namespace WYN {

Condition::Condition() {
    pthread_cond_init(&cond_, nullptr);
}

Condition::~Condition() {
    pthread_cond_destroy(&cond_);
}

void Condition::signal() {
    pthread_cond_signal(&cond_);
}

// The deadline has tv_nsec 0 on the realtime clock, so a call at 10.7 s with seconds 2 waits until
// 12.0 s, that is 1.3 s.
bool Condition::timed_wait(Mutex& mutex, int seconds) {
    timespec until{};
    until.tv_sec = time(nullptr) + seconds;
    return pthread_cond_timedwait(&cond_, mutex.native(), &until) == ETIMEDOUT;
}

}  // namespace WYN
