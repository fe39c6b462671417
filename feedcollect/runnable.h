// A detached POSIX thread with a 1 MiB stack that runs a virtual body.  The thread is never
// joined by the thread library; join() waits until the body has ended, so that an owner can
// stop the thread before it destroys what the body uses.
#pragma once

#include <pthread.h>

#include <atomic>

namespace WYN {

class Runnable {
  public:
    static constexpr size_t stack_size = 1048576;

    Runnable();
    virtual ~Runnable();
    Runnable(const Runnable&) = delete;
    Runnable& operator=(const Runnable&) = delete;

    // Starts the body in a new detached thread unless one runs: 0 or the thread library's error.
    int start();
    void request_stop() { stop_ = true; }
    // From the body: when asked to stop, runs on_stop, clears the running flag and ends the
    // calling thread.
    void check_stop();
    // Waits until the body has ended (at once when no thread runs).
    void join();
    bool running() const { return running_; }
    // Ends the calling thread.
    static void exit_thread();

  protected:
    virtual void run() = 0;
    virtual void on_stop() {}
    bool stop_requested() const { return stop_; }

  private:
    static void* thread_entry(void* self);
    void mark_ended();

    pthread_t thread_{};
    pthread_attr_t attributes_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    pthread_mutex_t ended_mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ended_ = PTHREAD_COND_INITIALIZER;
};

}  // namespace WYN
