// Lock utilities: a POSIX mutex with default attributes, a scoped lock over it, a releasable
// scoped lock, and the optional forms that lock or unlock only a mutex that is not null.
// None of them is copyable; a ScopedLock unlocks its mutex at most once.
#pragma once

#include <pthread.h>

namespace WYN {

class Mutex {
  public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();
    // The underlying mutex, for condition variables and try-locks.
    pthread_mutex_t* native() { return &mutex_; }

  private:
    pthread_mutex_t mutex_;
};

// Locks the mutex for the lifetime of the object.
class MutexLock {
  public:
    explicit MutexLock(Mutex& mutex);
    ~MutexLock();
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

// Locks the mutex it is given; unlock() releases it early, the destructor releases it if still
// held.
class ScopedLock {
  public:
    ScopedLock() = default;  // holds nothing; see lock_optional
    explicit ScopedLock(Mutex& mutex);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void unlock();
    bool holds() const { return mutex_ != nullptr; }

  private:
    friend void lock_optional(ScopedLock& lock, Mutex* mutex);
    Mutex* mutex_ = nullptr;
};

// REQUIRES: lock holds no mutex.  Locks mutex into lock unless mutex is null.
void lock_optional(ScopedLock& lock, Mutex* mutex);
// Releases what lock_optional took (nothing when it was given a null mutex).
void unlock_optional(ScopedLock& lock);
// Unlocks a mutex locked by hand unless it is null.
void unlock_optional(Mutex* mutex);

}  // namespace WYN
