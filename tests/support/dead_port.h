// DeadPort: a loopback TCP port on which nothing listens, as a core that is down shows itself.
// The socket is bound and never listens, and it is held until the object goes, so no other
// program can take the port meanwhile: a connect to it is refused at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace WYN {

class DeadPort {
  public:
    DeadPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~DeadPort() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;

    // The port, 0 when none could be bound.
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

}  // namespace WYN
