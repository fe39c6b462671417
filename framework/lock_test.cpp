// Lock utilities: what each holder locks and when it lets go.
#include "framework/lock.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace WYN {
namespace {

// trylock returns EBUSY while the mutex is held; on success the probe took the mutex itself, so it
// unlocks it before reporting it free.
bool is_locked(Mutex& mutex) {
    if (pthread_mutex_trylock(mutex.native()) == EBUSY) {
        return true;
    }
    mutex.unlock();
    return false;
}

TEST(Lock, HoldersLockForTheirScopeAndUnlockOnce) {
    Mutex mutex;
    EXPECT_FALSE(is_locked(mutex));
    {
        MutexLock hold(mutex);
        EXPECT_TRUE(is_locked(mutex));
    }
    EXPECT_FALSE(is_locked(mutex));
    {
        ScopedLock hold(mutex);
        EXPECT_TRUE(hold.holds());
        EXPECT_TRUE(is_locked(mutex));
        hold.unlock();
        EXPECT_FALSE(hold.holds());
        EXPECT_FALSE(is_locked(mutex));
        // A second unlock must do nothing, because the holder has already given up the mutex.
        hold.unlock();
        // Someone else takes the mutex; the holder's destructor must leave it alone.
        mutex.lock();
    }
    // The ScopedLock destructor left the mutex taken by hand in place, so it is still held here
    // and is released by hand.
    EXPECT_TRUE(is_locked(mutex));
    mutex.unlock();
}

TEST(Lock, OptionalLockTakesOnlyAMutexThatIsThere) {
    Mutex mutex;
    {
        ScopedLock hold;
        // A null mutex leaves the holder empty, and unlock_optional on an empty holder does
        // nothing.
        lock_optional(hold, nullptr);
        EXPECT_FALSE(hold.holds());
        unlock_optional(hold);
        lock_optional(hold, &mutex);
        EXPECT_TRUE(hold.holds());
        EXPECT_TRUE(is_locked(mutex));
        unlock_optional(hold);
        EXPECT_FALSE(is_locked(mutex));
        // It is locked again so that leaving the scope tests the destructor's release, which is
        // checked just after the block.
        lock_optional(hold, &mutex);
    }
    EXPECT_FALSE(is_locked(mutex));
    mutex.lock();
    unlock_optional(&mutex);
    EXPECT_FALSE(is_locked(mutex));
    // The cast names the Mutex* form; a null pointer must be ignored.
    unlock_optional(static_cast<Mutex*>(nullptr));
}

}  // namespace
}  // namespace WYN
