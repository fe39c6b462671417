// FullListener: a TCP listener on 127.0.0.1 whose accept queue is full, so that the kernel
// drops every further SYN and a connect to it neither completes nor fails: a core whose host
// does not answer. Backlog 0 and one connection held, never accepted.
#pragma once

#include <cstdint>

namespace WYN {

class FullListener {
  public:
    // Check ok() before use.
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    // The queue is full (the kernel says so), and port() takes no more connections.
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    int held_ = -1;
    uint16_t port_ = 0;
    bool ok_ = false;
};

}  // namespace WYN
