// A mutex with a pause flag: wait_unlocked returns once the flag is 0, checking it under the
// mutex every 50 microseconds while it is set.
#pragma once

#include "framework/lock.h"

namespace Radius {

class Lockable {
  public:
    Lockable() = default;
    virtual ~Lockable() = default;
    Lockable(const Lockable&) = delete;
    Lockable& operator=(const Lockable&) = delete;

    void wait_unlocked();

  protected:
    int pause_ = 0;
    WYN::Mutex mutex_;
};

}  // namespace Radius
