// Detached worker thread base.
#include "feedcollect/runnable.h"

namespace WYN {

Runnable::Runnable() {
    pthread_attr_init(&attributes_);
    pthread_attr_setstacksize(&attributes_, stack_size);
}

Runnable::~Runnable() {
    pthread_attr_destroy(&attributes_);
    pthread_cond_destroy(&ended_);
    pthread_mutex_destroy(&ended_mutex_);
}

int Runnable::start() {
    if (running_)
        return 0;
    // Set before the thread exists, so that a join right after start waits for it.
    running_ = true;
    stop_ = false;
    const int rc = pthread_create(&thread_, &attributes_, &Runnable::thread_entry, this);
    if (rc != 0) {
        running_ = false;
        return rc;
    }
    pthread_detach(thread_);
    return 0;
}

void* Runnable::thread_entry(void* self) {
    Runnable* runnable = static_cast<Runnable*>(self);
    runnable->running_ = true;
    runnable->run();
    runnable->mark_ended();  // the last use of the object by this thread
    return nullptr;
}

void Runnable::mark_ended() {
    pthread_mutex_lock(&ended_mutex_);
    running_ = false;
    pthread_cond_broadcast(&ended_);
    pthread_mutex_unlock(&ended_mutex_);
}

void Runnable::check_stop() {
    if (running_ && stop_) {
        on_stop();
        mark_ended();
        exit_thread();
    }
}

void Runnable::join() {
    pthread_mutex_lock(&ended_mutex_);
    while (running_) pthread_cond_wait(&ended_, &ended_mutex_);
    pthread_mutex_unlock(&ended_mutex_);
}

void Runnable::exit_thread() {
    pthread_exit(nullptr);
}

}  // namespace WYN
