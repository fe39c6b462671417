// A listener whose accept queue is full.
#include "tests/support/full_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace WYN {

namespace {

// The listener's accept queue is full: for a listening socket TCP_INFO gives the queue's length
// in tcpi_unacked and its limit in tcpi_sacked.
bool queue_full(int listener) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           info.tcpi_unacked > info.tcpi_sacked;
}

}  // namespace

FullListener::FullListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return;
    }
    port_ = ntohs(a.sin_port);
    held_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (held_ < 0 || connect(held_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return;
    }
    // The held connection joins the queue as the kernel handles its last ACK.
    for (int i = 0; i < 1000 && !ok_; ++i) {
        ok_ = queue_full(listener_);
        if (!ok_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

FullListener::~FullListener() {
    if (held_ >= 0) {
        close(held_);
    }
    if (listener_ >= 0) {
        close(listener_);
    }
}

}  // namespace WYN
