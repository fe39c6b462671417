// A Dexo session to the billing core kept open by a worker thread: the worker logs in, runs the
// subclass's set-up and work cycles, and when the login or the work fails it rebuilds the client
// and logs in again every 30 seconds, then goes back to work.  Every use of the client, the
// worker's and other threads' (through a Lease), holds the manager's mutex; the worker waits
// and sleeps without it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

#include "dexo/dexo_client.h"
#include "framework/lock.h"
#include "framework/log_facility.h"

namespace WYN {

class DexoBase : public LogFacility {
  public:
    // The client, held under the manager's mutex for as long as the lease lives.
    class Lease {
      public:
        Lease(Mutex& mutex, DexoClient* client) : mutex_(&mutex), client_(client) {}
        Lease(Lease&& other) noexcept : mutex_(other.mutex_), client_(other.client_) {
            other.mutex_ = nullptr;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (mutex_ != nullptr)
                mutex_->unlock();
        }
        DexoClient* operator->() const { return client_; }
        DexoClient& operator*() const { return *client_; }

      private:
        Mutex* mutex_;
        DexoClient* client_;
    };

    explicit DexoBase(const char* name);
    // Stops the worker (join and cancel) and destroys the client, which ends its session.
    ~DexoBase() override;
    DexoBase(const DexoBase&) = delete;
    DexoBase& operator=(const DexoBase&) = delete;

    // Settings.
    int set_login(const std::string& login, const std::string& password);
    // 0, the resolver's code, or 2 without a client.
    int set_server(const std::string& host, int port);
    int set_server(const std::string& host) { return set_server(host, DexoClient::default_port); }
    int set_mode(int mode);
    int set_mode_tlsv1_adh() { return set_mode(1); }
    int set_mode_sslv3_adh() { return set_mode(2); }
    int set_mode_plain() { return set_mode(0); }
    // For tests: the pause between reconnect attempts and the number of attempts (0: no limit).
    void set_reconnect(int interval_seconds, int attempt_limit);

    // The worker thread.  start: 0, the thread library's error, or 22; stop: 0 or 22.
    int start();
    int stop(bool do_not_join, bool do_not_cancel);
    int request_restart(bool do_not_restart_now);
    int start_worker2();

    // REQUIRES: the caller does not hold the mutex.  0 or the client's code.
    int open_session();
    int close_session();

    // The client under the mutex; throws the int 2 when there is none.
    Lease lease();

    bool is_running() const { return running_; }
    bool is_failed() const { return failed_; }
    bool is_restarting() const { return restarting_; }

  protected:
    virtual int init_connection() = 0;
    virtual int on_restart() { return 0; }
    virtual int reinit_connection() { return 0; }
    virtual int pre_work() { return 0; }
    virtual int work() = 0;

    // For work(): waits up to the given time, or until a restart or a stop is asked for.
    void wait_for_request(int milliseconds);
    bool restart_requested() const { return restart_requested_; }

  private:
    static void* worker_entry(void* self);
    static void* worker2_entry(void* self);
    void worker();
    void worker2();
    void worker_loop();
    int restart_loop();
    int reconnect();
    // REQUIRES: mutex_ held.
    int renew_client();
    int open_session_locked();
    int close_session_locked();
    // Joins a worker that ended by itself (after giving up).
    void reap();
    // Sleeps the interval in short steps, cancellable, ending early on a stop request.
    void reconnect_pause();

    DexoClient* client_ = nullptr;
    RPC2Stream* stream_ = nullptr;
    int mode_ = 1;
    pthread_t thread_{};
    bool thread_joinable_ = false;  // created and neither joined nor detached
    std::atomic<bool> running_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> restart_requested_{false};
    std::atomic<bool> restarting_{false};
    std::atomic<bool> stop_requested_{false};
    bool handshake_done_ = false;
    Mutex mutex_;
    pthread_cond_t condition_;
    std::string login_;
    std::string password_;
    int reconnect_interval_ = 30;
    int attempt_limit_ = 0;
};

}  // namespace WYN
