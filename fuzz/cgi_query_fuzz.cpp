// Feeds arbitrary GET query texts through the parameter parse and the masked diagnostic line.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "cgi/cgi_params.h"
#include "cgi/cgi_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string query(reinterpret_cast<const char*>(data), size);
    WYN::CgiParams params(query);
    std::string line = WYN::masked_query(query);
    for (unsigned char c : line) {
        if (c < 32 || c == 127) {
            __builtin_trap();  // a control byte would reach the web server's log
        }
    }
    if (line.size() > WYN::log_text_limit + 64) {
        __builtin_trap();  // a huge request would flood the log
    }
    int n = 0;
    params.get_int("skey", n);
    std::string skey;
    params.get("skey", skey);
    if (WYN::normalise_skey(skey).size() != 32) {
        __builtin_trap();
    }
    return 0;
}
