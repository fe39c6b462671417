// Rehash manager and listener interface.
#include "framework/mod_rehash.h"

#include "framework/logger.h"

namespace WYN {

namespace {

// Guards every manager's listener set; created on first use and never destroyed.
Mutex& rehash_mutex() {
    static Mutex* mutex = new Mutex;
    return *mutex;
}

}  // namespace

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
