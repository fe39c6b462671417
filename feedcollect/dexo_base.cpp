// Reconnecting Dexo session manager.
#include "feedcollect/dexo_base.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "framework/logger.h"

namespace WYN {

namespace {

// Builds an absolute CLOCK_MONOTONIC deadline, the clock the constructor gives the condition, so
// timed waits do not move when the wall clock changes. The nanosecond part needs at most one
// carry: 1500 ms from tv_nsec 0.7e9 adds 1 s and 0.5e9 ns, giving 1.2e9, which carries to +2 s and
// 0.2e9 ns.
timespec deadline_after_ms(int ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Cancellation stays off except where the worker sleeps between reconnect attempts.
void set_cancel(bool enabled) {
    // The previous state is discarded; every caller sets the state it needs explicitly.
    int old = 0;
    pthread_setcancelstate(enabled ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, &old);
}

}  // namespace

DexoBase::DexoBase(const char* name) : LogFacility(name) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Without this the timed waits would measure CLOCK_REALTIME while their deadlines come from
    // CLOCK_MONOTONIC.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&condition_, &attributes);
    pthread_condattr_destroy(&attributes);
    // renew_client requires the mutex. Here it builds the first client from the still-empty login
    // and mode 1, so set_login, set_server and set_mode always find a client to configure.
    MutexLock lock(mutex_);
    renew_client();
}

DexoBase::~DexoBase() {
    // stop joins a worker that is still running. reap joins one that has already ended by itself,
    // which stop skips because running_ is false or failed_ is set.
    stop(false, false);
    reap();
    {
        MutexLock lock(mutex_);
        // stream_ points into the client, so it is cleared together with it.
        delete client_;
        client_ = nullptr;
        stream_ = nullptr;
    }
    pthread_cond_destroy(&condition_);
}

// ---- settings

int DexoBase::set_login(const std::string& login, const std::string& password) {
    MutexLock lock(mutex_);
    login_ = login;
    password_ = password;
    // The stored copies let renew_client configure a client it builds from scratch.
    if (client_ != nullptr)
        client_->set_credentials(login.c_str(), password.c_str());
    return 0;
}

int DexoBase::set_server(const std::string& host, int port) {
    MutexLock lock(mutex_);
    if (client_ == nullptr)
        return 2;
    return client_->set_address(host.c_str(), static_cast<uint16_t>(port));
}

int DexoBase::set_mode(int mode) {
    MutexLock lock(mutex_);
    mode_ = mode;
    if (client_ != nullptr)
        client_->set_ssl_type(mode);
    return 0;
}

void DexoBase::set_reconnect(int interval_seconds, int attempt_limit) {
    reconnect_interval_ = interval_seconds;
    attempt_limit_ = attempt_limit;
}

// The mutex stays locked when this returns; the Lease unlocks it on destruction. The move
// constructor clears the source, so exactly one Lease unlocks. When there is no client, the mutex
// is unlocked before the throw so it is not left held.
DexoBase::Lease DexoBase::lease() {
    mutex_.lock();
    if (client_ == nullptr) {
        mutex_.unlock();
        throw 2;
    }
    return Lease(mutex_, client_);
}

// ---- client and session (REQUIRES: mutex_ held for the _locked forms)

int DexoBase::renew_client() {
    // The new client is built before the old one is deleted, because the copy is made from the old
    // one. Otherwise it is set up from the stored login, password and mode.
    DexoClient* fresh;
    if (client_ != nullptr) {
        fresh = new DexoClient(*client_);
    } else {
        fresh = new DexoClient();
        fresh->set_credentials(login_.c_str(), password_.c_str());
        fresh->set_ssl_type(mode_);
        fresh->set_user_login_type();
    }
    // stream_ is repointed before the delete, so it never refers into a destroyed client.
    stream_ = &fresh->stream();
    delete client_;  // ends the old session, if it is still connected
    client_ = fresh;
    return 0;
}

int DexoBase::open_session_locked() {
    if (client_ == nullptr)
        return 2;
    // An open session is left alone, so repeated calls do not log in twice.
    if (client_->is_connected())
        return 0;
    try {
        // The failure is logged under one cause: no answer (ETIMEDOUT), then the wait the client
        // reports as run out (connect or TLS handshake), then any other non-zero code through
        // strerror. An int thrown by the client is logged and returned like a code.
        const int rc = client_->open_session(0);
        const int timeout = client_->stream().timeout();
        if (rc == ETIMEDOUT)
            log_facility(this, 3, "Failed to open session: no answer from the core within %d s",
                         timeout);
        else if (client_->open_wait_ran_out() == DexoClient::OpenWait::connect)
            log_facility(this, 3, "Failed to open session: no connection to the core within %d s",
                         timeout);
        else if (client_->open_wait_ran_out() == DexoClient::OpenWait::handshake)
            log_facility(this, 3,
                         "Failed to open session: no TLS handshake with the core within %d s",
                         timeout);
        else if (rc != 0)
            log_facility(this, 3, "Failed to open session: %s", std::strerror(rc));
        return rc;
    } catch (int rc) {
        log_facility(this, 3, "Failed to open session: %s [exeption]", std::strerror(rc));
        return rc;
    }
}

int DexoBase::close_session_locked() {
    // When there is no session to close, 0 is returned and nothing is sent.
    if (client_ == nullptr || !client_->is_connected())
        return 0;
    try {
        const int rc = client_->close_session();
        if (rc != 0)
            log_facility(this, 3, "Failed to close session: %s", std::strerror(rc));
        return rc;
    } catch (int rc) {
        log_facility(this, 3, "Failed to close session: %s [exeption]", std::strerror(rc));
        return rc;
    }
}

int DexoBase::open_session() {
    MutexLock lock(mutex_);
    return open_session_locked();
}

int DexoBase::close_session() {
    MutexLock lock(mutex_);
    return close_session_locked();
}

// ---- the worker thread

int DexoBase::start() {
    // failed_ is set only where a worker gives up, and nothing clears it, so after that start,
    // stop and request_restart always return 22.
    if (failed_) {
        log_facility(this, 3, "Object in unoperational state after critical error...");
        return 22;
    }
    // Any previous thread is stopped or joined first, so thread_ can be reused.
    if (running_)
        stop(false, false);
    reap();

    mutex_.lock();
    stop_requested_ = false;
    handshake_done_ = false;
    // The thread is created while the mutex is held. The worker's own lock blocks until the timed
    // wait below releases the mutex.
    const int rc = pthread_create(&thread_, nullptr, &DexoBase::worker_entry, this);
    if (rc != 0) {
        mutex_.unlock();
        return rc;
    }
    thread_joinable_ = true;
    const timespec deadline = deadline_after_ms(5000);
    // Start's side of a two-way handshake: wait up to 5 s for the worker's running_, then set
    // handshake_done_ so the worker goes on.
    while (!running_) {
        if (pthread_cond_timedwait(&condition_, mutex_.native(), &deadline) == ETIMEDOUT)
            break;
    }
    int result;
    if (running_) {
        handshake_done_ = true;
        pthread_cond_broadcast(&condition_);
        log_facility(this, 6, "Worker thread created");
        result = 0;
    } else {
        log_facility(this, 3, "Unable to create worker thread");
        // A worker that never reported is cancelled and detached. thread_joinable_ false keeps
        // stop and reap from joining it.
        pthread_cancel(thread_);
        pthread_detach(thread_);
        thread_joinable_ = false;
        result = 22;
    }
    mutex_.unlock();
    return result;
}

void* DexoBase::worker_entry(void* self) {
    static_cast<DexoBase*>(self)->worker();
    return nullptr;
}

void DexoBase::worker() {
    int old = 0;
    // Cancellation is deferred and disabled, so a cancel request stays pending until
    // reconnect_pause briefly enables it.
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old);
    set_cancel(false);

    mutex_.lock();
    running_ = true;
    pthread_cond_broadcast(&condition_);
    const timespec deadline = deadline_after_ms(5000);
    while (!handshake_done_) {
        if (pthread_cond_timedwait(&condition_, mutex_.native(), &deadline) == ETIMEDOUT) {
            log_facility(this, 4, "[worker]: Timeout waiting for manager. Proceeding...");
            break;
        }
    }
    log_facility(this, 6, "[worker]: Thread created");
    mutex_.unlock();

    for (;;) {
        // A pending restart request skips the work cycle and goes straight to the restart path;
        // this is how a worker started by request_restart begins.
        if (!restart_requested_) {
            try {
                worker_loop();
            } catch (...) {
            }
        }
        // stop() resets running_ and restarting_ itself after joining.
        if (stop_requested_) {
            // Asked to stop: end without touching the flags that stop() clears itself.
            return;
        }
        if (failed_) {
            // The mutex is taken because the code after the loop expects it held.
            mutex_.lock();
            log_facility(this, 3, "[restart]: Failed flag is set...");
            break;
        }
        mutex_.lock();
        if (restarting_) {
            mutex_.unlock();
            return;
        }
        // While this is set, is_restarting reports true and request_restart ignores requests.
        restarting_ = true;
        try {
            // on_restart runs under the mutex; whatever it throws is ignored.
            on_restart();
        } catch (...) {
        }
        mutex_.unlock();
        log_facility(this, 3, "[worker]: Reusing thread for [restart]...");

        // restart_loop runs without the mutex, so lease() callers get through between attempts.
        // Each reconnect takes the mutex only for its own attempt.
        if (restart_loop() != 0) {
            mutex_.lock();
            if (stop_requested_) {
                mutex_.unlock();
                return;
            }
            log_facility(this, 2, "[restart]: Failed to open connection...");
            break;
        }
        // On success the loop goes round again. worker_loop then finds the session open, so
        // open_session returns 0 at once and init_connection runs again.
        mutex_.lock();
        restart_requested_ = false;
        restarting_ = false;
        log_facility(this, 6, "[restart]: Reusing thread for [worker]...");
        mutex_.unlock();
    }
    // Leaving with the mutex held.
    failed_ = true;
    // running_ false lets reap join this thread later.
    running_ = false;
    restarting_ = false;
    mutex_.unlock();
}

void DexoBase::worker_loop() {
    // Every failure returns or throws out of here, and the worker takes the restart path unless a
    // stop was asked for. Exceptions other than int reach the worker's catch-all.
    if (open_session() != 0) {
        log_facility(this, 3, "[worker]: Unable to login; Reconnecting");
        return;
    }
    try {
        if (init_connection() != 0) {
            log_facility(this, 3, "[worker]: Unable to init connection; Reconnecting");
            return;
        }
        // pre_work and work run without the mutex. The flags are checked only between cycles, so
        // work() should return soon after a request, for example through wait_for_request.
        while (!restart_requested_ && !stop_requested_) {
            pre_work();
            work();
        }
    } catch (int) {
        log_facility(this, 3, "[worker]: Unable to mantain connection; Reconnecting");
    }
}

int DexoBase::reconnect() {
    // A whole attempt (new client, login, reinit hook) runs under one lock, and every attempt
    // starts from a fresh client. An int thrown by reinit_connection becomes the attempt's result.
    MutexLock lock(mutex_);
    renew_client();
    int rc = open_session_locked();
    if (rc == 0) {
        try {
            rc = reinit_connection();
        } catch (int code) {
            rc = code;
        }
    }
    return rc;
}

void DexoBase::reconnect_pause() {
    // The pause is split into 100 ms steps: an interval of 30 gives 300 steps, about 30 s, and 1
    // gives 10. A stop request ends it within a step even when stop does not cancel.
    for (int waited = 0; waited < reconnect_interval_ * 10 && !stop_requested_; ++waited) {
        // This is the only place where cancellation is enabled, so stop's pthread_cancel can end
        // the thread here.
        set_cancel(true);
        usleep(100000);
        pthread_testcancel();
        set_cancel(false);
    }
}

int DexoBase::restart_loop() {
    {
        MutexLock lock(mutex_);
        renew_client();
    }
    // With a limit of 2, the first failure leaves 1 and pauses; the second leaves 0 and gives up,
    // so two attempts with one pause. With a limit of 0 the short-circuit skips the decrement, so
    // attempts never stop.
    int remaining = attempt_limit_;
    while (reconnect() != 0) {
        if (stop_requested_)
            return 22;
        if (attempt_limit_ != 0 && --remaining <= 0) {
            log_facility(this, 3, "[restart]: Reconnect attemtps (%d) exceeded. Failed.",
                         attempt_limit_);
            return 22;
        }
        log_facility(this, 7, "[restart]: Reconnect loop. Sleeping for %d sec...",
                     reconnect_interval_);
        reconnect_pause();
        if (stop_requested_)
            return 22;
    }
    log_facility(this, 6, "[restart]: Reconnect succeded");
    return 0;
}

void DexoBase::reap() {
    // Only a thread that has stopped running is joined, and never the calling thread, which cannot
    // join itself.
    if (thread_joinable_ && !running_ && !pthread_equal(pthread_self(), thread_)) {
        pthread_join(thread_, nullptr);
        thread_joinable_ = false;
    }
}

void DexoBase::wait_for_request(int milliseconds) {
    MutexLock lock(mutex_);
    // The deadline is absolute, so a wakeup that finds neither flag set waits only for the time
    // left. stop and request_restart broadcast to end the wait early.
    const timespec deadline = deadline_after_ms(milliseconds);
    while (!restart_requested_ && !stop_requested_) {
        if (pthread_cond_timedwait(&condition_, mutex_.native(), &deadline) == ETIMEDOUT)
            break;
    }
}

int DexoBase::stop(bool do_not_join, bool do_not_cancel) {
    if (failed_) {
        log_facility(this, 3, "Object in unoperational state after critical error...");
        return 22;
    }
    // When no worker is running, the session is not closed.
    if (!running_)
        return 0;
    if (pthread_equal(pthread_self(), thread_))
        return 22;  // a worker cannot stop itself

    {
        MutexLock lock(mutex_);
        // The broadcast wakes a worker in wait_for_request or in the start handshake. The flag
        // stays set until the next start clears it.
        stop_requested_ = true;
        pthread_cond_broadcast(&condition_);
    }
    int result = 0;
    bool joinable = true;
    if (!do_not_cancel) {
        // Acts only while the worker sleeps between reconnect attempts; elsewhere the stop
        // request ends its cycles.
        if (pthread_cancel(thread_) != 0) {
            result = 22;
            joinable = false;
        }
    }
    if (joinable && thread_joinable_) {
        if (do_not_join) {
            pthread_detach(thread_);
        } else {
            pthread_join(thread_, nullptr);
        }
        // Cleared so neither reap nor the destructor joins this thread a second time.
        thread_joinable_ = false;
    }
    running_ = false;
    restarting_ = false;
    // close_session takes the mutex, which the joined worker no longer uses.
    close_session();
    return result;
}

int DexoBase::request_restart(bool do_not_restart_now) {
    log_facility(this, 8, "%s function called...", "dexo_restart");
    if (failed_) {
        log_facility(this, 3, "Object in unoperational state after critical error...");
        return 22;
    }
    // While a restart is under way a request changes nothing and still returns 0. Called from the
    // worker itself, only the flag is set, and the worker restarts in place once its cycle ends.
    if (!restarting_) {
        {
            MutexLock lock(mutex_);
            restart_requested_ = true;
            pthread_cond_broadcast(&condition_);
        }
        if (!do_not_restart_now && !pthread_equal(pthread_self(), thread_)) {
            // The old worker is joined before the new one takes over.
            stop(false, false);
            // restart_requested_ is still set, so the new worker skips its work cycle and goes
            // straight to on_restart and the reconnect loop.
            start();
        }
    }
    return 0;
}

// ---- the second worker: one run, no restart

int DexoBase::start_worker2() {
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, &DexoBase::worker2_entry, this);
    if (rc != 0)
        return rc;
    // This thread is detached and never joined. Its start is seen only through running_, polled up
    // to six times a second apart.
    pthread_detach(thread);
    for (int check = 0; check < 6; ++check) {
        if (running_) {
            log_facility(this, 6, "[worker-2] thread created");
            return 0;
        }
        sleep(1);
    }
    log_facility(this, 3, "Failed to create [worker-2] thread");
    return 1;
}

void* DexoBase::worker2_entry(void* self) {
    static_cast<DexoBase*>(self)->worker2();
    return nullptr;
}

void DexoBase::worker2() {
    // Setting running_ atomically means only the first caller of worker2 goes on; any later call
    // returns while running_ is true.
    if (running_.exchange(true))
        return;
    try {
        int rc;
        {
            MutexLock lock(mutex_);
            rc = open_session_locked();
            if (rc != 0)
                log_facility(this, 3, "[worker-2]: Unable to open session");
        }
        if (rc == 0) {
            if (init_connection() != 0) {
                log_facility(this, 3, "[worker-2]: Unable to init connection");
            } else {
                // The cycles run without the mutex, as the first worker's do, so that work()
                // may wait on the condition.
                while (!restart_requested_ && !stop_requested_) {
                    pre_work();
                    work();
                }
            }
        }
    } catch (...) {
    }
    // Reached on every exit, normal or thrown. There is no restart: the session is closed and
    // running_ cleared.
    log_facility(this, 3, "[worker-2]: main loop failed");
    close_session();
    running_ = false;
}

}  // namespace WYN
