// A program for the tests of the SSL link, run in a process of its own, so that the SSL
// contexts and the trust store are made afresh from the environment that its test gives it
// (SSL_CERT_FILE, SSL_CERT_DIR). It opens sessions one after the other with one login and
// prints, for each, the result of the open and the SSL type in use ("0 3"), then closes it.
// With PROBE_SECOND_AFTER naming a FIFO it opens two sessions at once instead: the first in
// a thread of its own, the second (on the core at PROBE_SECOND_PORT) once the test has opened
// that FIFO for writing.
//   PROBE_HOST, PROBE_PORT, PROBE_LOGIN, PROBE_PASSWORD; PROBE_SESSIONS (default 1)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "dexo/dexo_client.h"

namespace {

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string open_session(uint16_t port) {
    WYN::DexoClient client(setting("PROBE_HOST"), port);
    const int opened = client.login(setting("PROBE_LOGIN"), setting("PROBE_PASSWORD"), nullptr);
    const std::string line =
        std::to_string(opened) + " " + std::to_string(client.stream().ssl_type()) + "\n";
    client.close_session();
    return line;
}

// The port that the variable names, or 0 when it names none.
uint16_t port_of(const char* name) {
    const int port = std::atoi(setting(name));
    return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace

int main() {
    const uint16_t p = port_of("PROBE_PORT");
    const int sessions =
        std::getenv("PROBE_SESSIONS") != nullptr ? std::atoi(setting("PROBE_SESSIONS")) : 1;
    if (p == 0 || sessions < 1) {
        std::fprintf(stderr, "link_probe: PROBE_PORT or PROBE_SESSIONS is not usable\n");
        return 2;
    }
    if (std::getenv("PROBE_SECOND_AFTER") != nullptr) {
        const uint16_t second_port = port_of("PROBE_SECOND_PORT");
        if (second_port == 0) {
            std::fprintf(stderr, "link_probe: PROBE_SECOND_PORT is not usable\n");
            return 2;
        }
        std::string first;
        std::thread beside([&first, p] { first = open_session(p); });
        const int go = open(setting("PROBE_SECOND_AFTER"), O_RDONLY);
        if (go < 0) {
            std::perror("link_probe: PROBE_SECOND_AFTER");
            beside.join();
            return 2;
        }
        close(go);
        const std::string second = open_session(second_port);
        beside.join();
        std::fputs((first + second).c_str(), stdout);
        return 0;
    }
    for (int i = 0; i < sessions; ++i) {
        std::fputs(open_session(p).c_str(), stdout);
    }
    return 0;
}
