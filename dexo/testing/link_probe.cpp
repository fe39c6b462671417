// A program for the tests of the SSL link, run in a process of its own, so that the SSL
// contexts and the trust store are made afresh from the environment that its test gives it
// (SSL_CERT_FILE, SSL_CERT_DIR). It opens sessions one after the other with one login and
// prints, for each, the result of the open and the SSL type in use ("0 3"), then closes it.
//   PROBE_HOST, PROBE_PORT, PROBE_LOGIN, PROBE_PASSWORD; PROBE_SESSIONS (default 1)
#include <cstdio>
#include <cstdlib>

#include "dexo/dexo_client.h"

namespace {

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main() {
    const int port = std::atoi(setting("PROBE_PORT"));
    const int sessions =
        std::getenv("PROBE_SESSIONS") != nullptr ? std::atoi(setting("PROBE_SESSIONS")) : 1;
    if (port <= 0 || port > 65535 || sessions < 1) {
        std::fprintf(stderr, "link_probe: PROBE_PORT or PROBE_SESSIONS is not usable\n");
        return 2;
    }
    for (int i = 0; i < sessions; ++i) {
        WYN::DexoClient client(setting("PROBE_HOST"), static_cast<uint16_t>(port));
        const int opened = client.login(setting("PROBE_LOGIN"), setting("PROBE_PASSWORD"), nullptr);
        std::printf("%d %d\n", opened, client.stream().ssl_type());
        client.close_session();
    }
    return 0;
}
