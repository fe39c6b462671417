// NonBlocking: O_NONBLOCK on a descriptor for as long as the holder lives, then the mode it had.
// The waits for the core that go through the SSL library or the connect (connect, SSL handshake,
// SSL reads and writes) poll between their steps on a non-blocking socket; between waits the
// socket is blocking again. Plain reads and writes need no switch: each is non-blocking by its
// MSG_DONTWAIT.
#pragma once

#include <fcntl.h>

namespace WYN {

class NonBlocking {
  public:
    // fd 0 or below: nothing is changed (socket 0 means none; descriptor 0 is standard input).
    explicit NonBlocking(int fd) : fd_(fd), flags_(fd > 0 ? fcntl(fd, F_GETFL) : -1) {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) {
            fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
        }
    }
    ~NonBlocking() {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) {
            fcntl(fd_, F_SETFL, flags_);
        }
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

  private:
    int fd_;
    int flags_;
};

}  // namespace WYN
