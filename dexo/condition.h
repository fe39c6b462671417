// A condition variable with default attributes over a WYN::Mutex, waited on in whole seconds.
#pragma once

#include <pthread.h>

#include "framework/lock.h"

namespace WYN {

class Condition {
  public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void signal();
    // REQUIRES: mutex is locked by the caller.
    // Waits until signalled or until the current second plus seconds; true when it timed out.
    bool timed_wait(Mutex& mutex, int seconds);

  private:
    pthread_cond_t cond_;
};

}  // namespace WYN
