// The process-wide module registry: maps module keys to modules, runs a module's init callback
// on insertion, keeps the well-known modules (configuration, connection pool, DBA module,
// logger, rehash manager) in named slots, and on a rehash reopens the log files and lets every
// module report.  Created on first use and never destroyed; modules stay owned by their makers.
#pragma once

#include <map>
#include <string>

#include "framework/lock.h"
#include "framework/mod_top.h"

namespace WYN {

class DBACMan;
class Logger;
class ModRehash;
class WYNConfig;

class ModMap : public ModTop {
  public:
    // Thrown by value by insert_module (and so by the slot setters) when a module's init fails.
    class initException {};

    static ModMap* instance();

    // 0; 2 for a null module; 22 when the key is taken (the table keeps the old module).
    // Throws initException when the module's init callback fails; the key is then free again.
    int insert_module(ModTop* module);

    // Each stores the module in its slot, then inserts it.  The slot keeps the module even when
    // the insertion fails.
    int set_config(WYNConfig* config);
    int set_dba(ModTop* module);
    int set_logger(Logger* logger);
    int set_rehash_manager(ModRehash* manager);
    // Pool is the connection pool class (a ModTop); a template so that this header need not
    // know it.
    template <class Pool>
    int set_dbacman(Pool* pool) {
        dbacman_ = pool;
        return insert_module(pool);
    }

    WYNConfig* config() const { return config_; }
    DBACMan* dbacman() const { return dbacman_; }
    ModTop* dba_module() const { return dba_; }
    Logger* logger() const { return logger_; }
    ModRehash* rehash_manager() const { return rehash_manager_; }

    // The module registered under key, or null.
    ModTop* find_module(const std::string& key);
    size_t module_count();

    // Guards SIGHUP processing.
    Mutex& hup_mutex() { return hup_mutex_; }

    // The registry's rehash hook: reopens the log files (when the logger slot is set), lets every
    // module report, then reports itself.  2 for a null registry.
    static int rehash_all(StatMod* registry);

    // Lets every module go (the logger and "nfbuffer" are kept alive); run by no program.
    virtual ~ModMap();

  private:
    ModMap();

    ModTop* dba_ = nullptr;
    DBACMan* dbacman_ = nullptr;
    Logger* logger_ = nullptr;
    WYNConfig* config_ = nullptr;
    ModRehash* rehash_manager_ = nullptr;
    std::map<std::string, ModTop*> modules_;
    Mutex hup_mutex_;
};

// The well-known modules of the process-wide registry, or null.
WYNConfig* get_config();
DBACMan* get_dbacman();
ModRehash* get_rehash_manager();
ModTop* get_dba_module();

// The framework's version and build texts.
const char* get_version();
const char* get_build();

}  // namespace WYN
