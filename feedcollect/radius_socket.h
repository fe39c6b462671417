// The UDP endpoint of the RADIUS accounting client.  The main thread packs and sends requests
// and waits for replies with a deadline; a receive thread of its own reads every datagram,
// queues those whose length field is 20 to 4096 (none while no reply is awaited) and wakes the
// waiter.  Failures are thrown as int codes: the packing error, 110 on time-out, 22 for a
// datagram that does not unpack, errno from socket creation.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "feedcollect/lockable.h"
#include "feedcollect/radius_packet.h"
#include "feedcollect/runnable.h"
#include "framework/lock.h"
#include "framework/log_facility.h"

namespace Radius {

class RadiusSocket : public WYN::Runnable, public WYN::LogFacility, public Lockable {
  public:
    RadiusSocket();
    // Stops the receive thread, then closes the descriptor.
    ~RadiusSocket() override;

    // Creates the UDP socket unless open; throws errno.
    void open();
    // host: dotted text, or null for any address.  0.
    int set_local_address(const char* host, uint16_t port);
    // Creates the socket (unless open) and binds it to the local address; throws errno.
    void bind_local();
    const sockaddr_in& local_address() const { return local_; }
    static void address_text(const sockaddr_in& address, std::string& text);
    int close();
    void set_no_reply() { no_reply_ = true; }

    // Packs (with the Request Authenticator of the secret, or as the packet holds it when the
    // secret is empty) and sends one datagram; throws the packing error.  A datagram that
    // could not be sent is logged only.
    void send(RadiusPacket& packet, const sockaddr_in& to, const std::string& secret);
    // The Request Authenticator of the last packet sent.
    const uint8_t* last_request_authenticator() const { return last_authenticator_; }
    // The next queued datagram unpacked into packet, with its sender.  timeout_ms < 0 waits
    // for one wake-up, 0 does not wait.  Throws 110, the unpacking error, or -1.
    void receive(RadiusPacket& packet, sockaddr_in& from, int timeout_ms);
    // How often a waiting receive has looked at the queue again: once per wake-up of the
    // notification, so a reply that arrives while it waits is taken at the first look.
    unsigned long wait_rounds() const { return wait_rounds_; }

  protected:
    void run() override;

  private:
    struct Datagram {
        std::vector<uint8_t> bytes;
        sockaddr_in from;
    };

    void drop_datagram();

    bool open_ = false;
    int fd_ = -1;
    sockaddr_in local_{};
    std::deque<Datagram> received_;
    uint8_t buffer_[kMaxPacketSize];
    // The notification; its mutex also guards the queue, so no wake-up is lost.
    WYN::Mutex notify_mutex_;
    pthread_cond_t notify_;
    std::atomic<bool> no_reply_{false};
    std::atomic<unsigned long> wait_rounds_{0};
    uint8_t last_authenticator_[16] = {};
};

}  // namespace Radius
