// Feeds arbitrary settings files through the web settings reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cgi/webconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f == nullptr) {
        return 0;  // fmemopen refuses an empty buffer
    }
    WYN::WebConfig config;
    config.import(f);
    std::fclose(f);
    std::string v;
    config.get(std::string("core_host"), v);
    char buf[8];
    config.get("core_port", buf, sizeof buf);
    std::vector<std::string> all;
    config.get(std::string(""), all);
    return 0;
}
