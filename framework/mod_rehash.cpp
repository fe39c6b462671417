// Rehash manager and listener interface.
#include "framework/mod_rehash.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "framework/logger.h"
#include "framework/mod_map.h"

namespace WYN {

namespace {

// Guards every manager's listener set; created on first use and never destroyed.
Mutex& rehash_mutex() {
    static Mutex* mutex = new Mutex;
    return *mutex;
}

// The pipe's write end, written by the signal handler; -1 until the first installation.
std::atomic<int> hup_write_fd{-1};
// The bytes that the dispatcher has handed to handling threads.
std::atomic<long> dispatched{0};

void hup_signal_handler(int, siginfo_t*, void*) {
    int saved = errno;
    int fd = hup_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        // A full pipe already holds requests enough; this one is dropped.
        char byte = 1;
        ssize_t written = write(fd, &byte, 1);
        (void)written;
    }
    errno = saved;
}

// One rehash, unless the registry's statistics period (restarted by the end of the last
// rehash) is less than 5 seconds old.
void* hup_thread(void*) {
    ModMap* registry = ModMap::instance();
    if (stat_now() - registry->period_start() < 5) {
        log_facility(registry, L_DEBUG,
                     "5 second timeout in progress. Please send HUP after 5 seconds");
        return nullptr;
    }
    registry->rehash();
    return nullptr;
}

// The handling of one SIGHUP, in a thread of its own.
void* on_hup_signal(void*) {
    ModMap* registry = ModMap::instance();
    log_facility(registry, L_DEBUG, "Trying to lock HUP mutex");
    int result = pthread_mutex_trylock(registry->hup_mutex().native());
    log_facility(registry, L_DEBUG, "lock res <%d>", result);
    if (result != 0) {
        log_facility(registry, L_DEBUG,
                     "HUP mutex try lock failed. May be another HUP processing ... ");
        return nullptr;
    }
    log_facility(registry, L_DEBUG, "HUP mutex locked!");
    pthread_t worker;
    if (pthread_create(&worker, nullptr, &hup_thread, nullptr) == 0) {
        int joined = pthread_join(worker, nullptr);
        log_facility(registry, L_DEBUG, "join res <%d>", joined);
    }
    registry->hup_mutex().unlock();
    log_facility(registry, L_DEBUG, "HUP mutex unlocked! return ...");
    return nullptr;
}

bool start_detached(void* (*function)(void*), void* argument) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, function, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

// Reads the pipe until its write end is closed and starts one handling thread per byte.
void* hup_dispatcher(void* read_end) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(read_end));
    for (;;) {
        char bytes[64];
        ssize_t got = read(fd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return nullptr;
        }
        for (ssize_t i = 0; i < got; ++i) {
            start_detached(&on_hup_signal, nullptr);
            dispatched.fetch_add(1);
        }
    }
}

}  // namespace

int broadcast_rehash(void* data, int a, int b) {
    ModRehash* manager = get_rehash_manager();
    return manager != nullptr ? manager->on_rehash(data, a, b) : 2;
}

long hup_signals_dispatched() {
    return dispatched.load();
}

int install_hup_handler() {
    static std::mutex* install_mutex = new std::mutex;
    std::lock_guard<std::mutex> hold(*install_mutex);
    ModMap::instance();
    bool made = false;
    int fds[2] = {-1, -1};
    pthread_t dispatcher{};
    if (hup_write_fd.load() < 0) {
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return -1;
        }
        // Only the handler's end is non-blocking: the dispatcher sleeps in its read.
        if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0 ||
            pthread_create(&dispatcher, nullptr, &hup_dispatcher,
                           reinterpret_cast<void*>(static_cast<intptr_t>(fds[0]))) != 0) {
            close(fds[0]);
            close(fds[1]);
            return -1;
        }
        hup_write_fd.store(fds[1]);
        made = true;
    }
    struct sigaction action {};
    action.sa_sigaction = &hup_signal_handler;
    // Restarted calls: other threads' blocking reads do not fail because of a SIGHUP.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGHUP);
    sigaddset(&action.sa_mask, SIGPIPE);
    int result = sigaction(SIGHUP, &action, nullptr);
    if (made && result != 0) {
        // Nothing of a failed installation stays: the closed write end ends the dispatcher.
        hup_write_fd.store(-1);
        close(fds[1]);
        pthread_join(dispatcher, nullptr);
        close(fds[0]);
    } else if (made) {
        pthread_detach(dispatcher);
    }
    return result;
}

Rehash::~Rehash() {
    if (manager != nullptr) {
        manager->remove_listener(this);
    }
}

ModRehash::ModRehash() : ModTop("Rehash", "rehash") {
    set_cleanup_callback(&ModRehash::detach_all);
    log_facility(this, L_DEBUG, "Rehash manager started");
}

ModRehash::~ModRehash() = default;

int ModRehash::on_rehash(void* data, int a, int b) {
    MutexLock hold(rehash_mutex());
    for (Rehash* listener : listeners_) {
        listener->on_rehash(data, a, b);
    }
    return 0;
}

void ModRehash::add_listener(Rehash* listener) {
    if (listener == nullptr) {
        return;
    }
    MutexLock hold(rehash_mutex());
    listener->manager = this;
    listeners_.insert(listener);
}

void ModRehash::remove_listener(Rehash* listener) {
    if (listener == nullptr) {
        return;
    }
    MutexLock hold(rehash_mutex());
    if (listeners_.erase(listener) > 0) {
        listener->manager = nullptr;
        log_facility(this, L_DEBUG, "Rehash messages listener removed...");
    } else {
        log_facility(this, L_WARN, "Attempt to unload unexistent Rehash listener...");
    }
}

int ModRehash::detach_all(ModTop* module, ModMap*) {
    if (module == nullptr) {
        return 2;
    }
    ModRehash* self = static_cast<ModRehash*>(module);
    MutexLock hold(rehash_mutex());
    for (Rehash* listener : self->listeners_) {
        listener->manager = nullptr;
    }
    return 0;
}

}  // namespace WYN
