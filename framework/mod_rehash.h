// Rehash notification: Rehash is the listener interface, ModRehash the module (key "rehash")
// that forwards a rehash message to its listeners.  The registry creates one on construction.
#pragma once

#include <set>

#include "framework/mod_top.h"

namespace WYN {

class ModRehash;

class Rehash {
  public:
    Rehash() = default;
    // Detaches the listener from its manager.
    virtual ~Rehash();
    Rehash(const Rehash&) = delete;
    Rehash& operator=(const Rehash&) = delete;

    virtual int on_rehash(void* data, int a, int b) = 0;

    ModRehash* manager = nullptr;
};

class ModRehash : public Rehash, public ModTop {
  public:
    ModRehash();
    virtual ~ModRehash();

    // Sends the message to every listener in set order; 0.
    int on_rehash(void* data, int a, int b) override;
    // Attaches a listener (its manager becomes this one).
    void add_listener(Rehash* listener);
    // Detaches a listener; a null listener does nothing.
    void remove_listener(Rehash* listener);

  private:
    static int detach_all(ModTop* module, ModMap* registry);

    std::set<Rehash*> listeners_;
};

}  // namespace WYN
