// Feeds arbitrary POST bodies through the whole request intake.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "cgi/cgi_env.h"
#include "cgi/cgi_request.h"

// Builds a POST environment whose CONTENT_LENGTH equals the input size, with envp entries as
// writable char arrays, and traps when the request taken from any body has an skey that is not 32
// characters long.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char method[] = "REQUEST_METHOD=POST";
    static char host[] = "HTTP_HOST=127.0.0.1";
    static char uri[] = "REQUEST_URI=/webgate";
    std::string length = "CONTENT_LENGTH=" + std::to_string(size);
    char* envp[] = {method, host, uri, &length[0], nullptr};
    WYN::CgiEnv env(envp);
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream err;
    WYN::CgiRequest req = WYN::take_request(env, in, err);
    WYN::set_client_address(req, env);
    if (req.skey.size() != 32) {
        __builtin_trap();
    }
    return 0;
}
