// A framework module: statistics plus a key under which the registry holds it, and optional
// init and cleanup callbacks.  An init callback that returns non-zero fails the insertion.
#pragma once

#include <string>

#include "framework/stat_mod.h"

namespace WYN {

class ModMap;

class ModTop : public StatMod {
  public:
    using Callback = int (*)(ModTop*, ModMap*);

    // An empty key makes the title the key.
    ModTop(const std::string& title, const std::string& key);
    virtual ~ModTop();

    void set_init_callback(Callback callback) { init_callback_ = callback; }
    void set_cleanup_callback(Callback callback) { cleanup_callback_ = callback; }

    // Called by the registry on insertion: owner := registry, statistics reset, then the callback.
    int init(ModMap* registry);
    // Called by the registry when it lets the module go: owner := null, statistics report,
    // then the callback.
    int cleanup(ModMap* registry);

    const std::string& key() const { return key_; }
    ModMap* owner() const { return owner_; }

  private:
    std::string key_;
    Callback init_callback_ = nullptr;
    Callback cleanup_callback_ = nullptr;
    ModMap* owner_ = nullptr;
};

}  // namespace WYN
