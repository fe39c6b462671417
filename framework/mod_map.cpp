// Process-wide module registry.
#include "framework/mod_map.h"

#include <pthread.h>

#include "framework/logger.h"
#include "framework/mod_rehash.h"
#include "framework/wyn_config.h"

namespace WYN {

namespace {

// Insertions run under one process-wide re-entrant lock, so that an init callback may insert
// modules itself from the same thread.  Created on first use and never destroyed.
pthread_mutex_t* registry_lock() {
    static pthread_mutex_t* mutex = [] {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // Recursive type: the thread that holds the lock may lock it again, and each lock then
        // needs its own unlock, which RegistryLock pairs through its destructor.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        auto* created = new pthread_mutex_t;
        pthread_mutex_init(created, &attr);
        pthread_mutexattr_destroy(&attr);
        return created;
    }();
    return mutex;
}

// Scope guard: it locks on construction and unlocks on destruction, also when an exception such as
// initException leaves insert_module; copying is deleted so that no second unlock can happen.
class RegistryLock {
  public:
    RegistryLock() { pthread_mutex_lock(registry_lock()); }
    ~RegistryLock() { pthread_mutex_unlock(registry_lock()); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

}  // namespace

ModMap* ModMap::instance() {
    // Heap-allocated and held by a static pointer, so no destructor runs at exit; the first call
    // runs the constructor, which already inserts the rehash manager.
    static ModMap* registry = new ModMap;
    return registry;
}

ModMap::ModMap() : ModTop("ModMap", "") {
    set_rehash_hook(&ModMap::rehash_all);
    // Inserting from the constructor means that the registry starts with one module, keyed
    // "rehash", and logs its insertion; the map is empty, so no "exist" lines come before it.
    set_rehash_manager(new ModRehash);
}

ModMap::~ModMap() {
    RegistryLock hold;
    log_facility(this, L_NOTICE, "Cleaning modules, <%d> modules registered.",
                 static_cast<int>(modules_.size()));
    for (auto& entry : modules_) {
        const std::string& key = entry.first;
        log_facility(this, L_NOTICE, "Sub-Module '%s' trying to erase...", key.c_str());
        // The logger gets neither cleanup nor delete, so it still exists for later log_facility
        // calls; "nfbuffer" below is cleaned up but not deleted.
        if (key == "logger") {
            log_facility(this, L_NOTICE, "Skipping 'logger' module...");
            continue;
        }
        ModTop* module = entry.second;
        module->cleanup(this);
        log_facility(this, L_NOTICE, "Sub-Module '%s' erased...", key.c_str());
        if (key == "nfbuffer") {
            log_facility(this, L_NOTICE, "Skipping 'nfbuffer'  module...");
            continue;
        }
        delete module;
    }
    modules_.clear();
}

int ModMap::insert_module(ModTop* module) {
    if (module == nullptr) {
        count_error();
        return 2;
    }
    RegistryLock hold;
    for (const auto& entry : modules_) {
        log_facility(this, L_DEBUG, "Module <%s> exist", entry.first.c_str());
    }
    // The key comes from the module itself; a duplicate leaves the stored module in place and only
    // counts an error.
    const std::string key = module->key();
    if (modules_.count(key) > 0) {
        count_error();
        log_facility(this, L_ERROR, "Module '%s' already exist", key.c_str());
        return 22;
    }
    // Stored before init runs, so an init callback that inserts other modules sees this one
    // listed, and one that inserts under the same key gets 22.
    modules_[key] = module;
    int result;
    try {
        result = module->init(this);
    } catch (...) {
        // A module whose init did not finish is not registered.
        modules_.erase(key);
        count_error();
        throw;
    }
    // Any nonzero init result, such as 5, removes the key and becomes initException rather than a
    // return code.
    if (result != 0) {
        modules_.erase(key);
        log_facility(this, L_NOTICE, "Error loading module '%s'", key.c_str());
        count_error();
        throw initException();
    }
    // Each successful insertion counts one event, so an insertion that nests another adds two.
    count_event();
    log_facility(this, L_NOTICE, "Sub-Module '%s' inserted...", key.c_str());
    return 0;
}

int ModMap::set_config(WYNConfig* config) {
    config_ = config;
    return insert_module(config);
}

int ModMap::set_dba(ModTop* module) {
    dba_ = module;
    return insert_module(module);
}

int ModMap::set_logger(Logger* logger) {
    logger_ = logger;
    return insert_module(logger);
}

int ModMap::set_rehash_manager(ModRehash* manager) {
    rehash_manager_ = manager;
    return insert_module(manager);
}

ModTop* ModMap::find_module(const std::string& key) {
    RegistryLock hold;
    auto found = modules_.find(key);
    return found != modules_.end() ? found->second : nullptr;
}

size_t ModMap::module_count() {
    RegistryLock hold;
    return modules_.size();
}

int ModMap::rehash_all(StatMod* registry) {
    if (registry == nullptr) {
        return 2;
    }
    ModMap* self = static_cast<ModMap*>(registry);
    // Reopening comes first, so the notice below and every module's report go to the new files.
    if (self->logger_ != nullptr) {
        self->logger_->reopen();
    }
    log_facility(self, L_NOTICE, "Log file reopened");
    std::map<std::string, ModTop*> modules;
    {
        RegistryLock hold;
        modules = self->modules_;
    }
    for (auto& entry : modules) {
        entry.second->rehash();
    }
    // The registry's own report comes last and gives the hook's result.
    return self->report();
}

WYNConfig* get_config() {
    return ModMap::instance()->config();
}

DBACMan* get_dbacman() {
    return ModMap::instance()->dbacman();
}

ModRehash* get_rehash_manager() {
    return ModMap::instance()->rehash_manager();
}

ModTop* get_dba_module() {
    return ModMap::instance()->dba_module();
}

const char* get_version() {
    return "5.2.1";
}

const char* get_build() {
    return "007";
}

}  // namespace WYN
