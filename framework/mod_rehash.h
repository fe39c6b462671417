// Rehash notification: Rehash is the listener interface, ModRehash the module (key "rehash")
// that forwards a rehash message to its listeners.  The registry creates one on construction.
// The SIGHUP handler, which no program installs, leads each signal to one rehash of the
// registry (log files reopened, every module's report) in a worker thread of its own.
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

// Sends a rehash message through the registry's rehash manager; its result (0), or 2 when the
// registry has none.
int broadcast_rehash(void* data, int a, int b);

// Installs the SIGHUP handler (extended information, restarted system calls, SIGHUP and SIGPIPE
// blocked while it runs).  The handler only writes a byte to a pipe; a dispatcher thread,
// started by the first call, hands each byte to a short-lived thread that takes the HUP mutex
// without waiting (a SIGHUP during a rehash is refused), runs the rehash in a worker thread
// unless the registry's last report is less than 5 seconds old, and unlocks.  0, or -1 when the
// pipe, the dispatcher or the handler cannot be set up; a first installation that fails leaves
// neither pipe nor dispatcher behind.
int install_hup_handler();
// The SIGHUPs that the dispatcher has read and handed to a handling thread so far; tests wait
// on it to know that a signal has had its chance.
long hup_signals_dispatched();

}  // namespace WYN
