// Pause flag with its mutex.
#include "feedcollect/lockable.h"

#include <unistd.h>

namespace Radius {

void Lockable::wait_unlocked() {
    for (;;) {
        int paused;
        {
            WYN::MutexLock lock(mutex_);
            paused = pause_;
        }
        if (paused == 0)
            return;
        usleep(50);
    }
}

}  // namespace Radius
