// Lock utilities over POSIX mutexes.
#include "framework/lock.h"

namespace WYN {

Mutex::Mutex() {
    pthread_mutex_init(&mutex_, nullptr);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&mutex_);
}

void Mutex::lock() {
    pthread_mutex_lock(&mutex_);
}

void Mutex::unlock() {
    pthread_mutex_unlock(&mutex_);
}

MutexLock::MutexLock(Mutex& mutex) : mutex_(mutex) {
    mutex_.lock();
}

MutexLock::~MutexLock() {
    mutex_.unlock();
}

ScopedLock::ScopedLock(Mutex& mutex) : mutex_(&mutex) {
    mutex_->lock();
}

ScopedLock::~ScopedLock() {
    unlock();
}

// Clearing mutex_ before unlocking makes a second unlock() or the destructor do nothing, so the
// mutex is released at most once.
void ScopedLock::unlock() {
    if (mutex_ != nullptr) {
        Mutex* held = mutex_;
        mutex_ = nullptr;
        held->unlock();
    }
}

// Releasing first means the lock never owns two mutexes at once; with a null mutex it ends up
// holding nothing.
void lock_optional(ScopedLock& lock, Mutex* mutex) {
    lock.unlock();
    if (mutex != nullptr) {
        mutex->lock();
        lock.mutex_ = mutex;
    }
}

void unlock_optional(ScopedLock& lock) {
    lock.unlock();
}

// This is for a mutex locked directly rather than through a ScopedLock; a null pointer is ignored.
void unlock_optional(Mutex* mutex) {
    if (mutex != nullptr) {
        mutex->unlock();
    }
}

}  // namespace WYN
