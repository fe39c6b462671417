// Feeds arbitrary bytes to the configuration module as the file it imports, then looks keys up.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "framework/wyn_config.h"

namespace {

int config_fd = -1;
std::string config_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Import logs every parse error; keep it off the fuzzer's output.
    WYN::Logger::instance()->set_stream(7, "/dev/null", 1);
    config_fd = memfd_create("wyn_config_fuzz", 0);
    if (config_fd < 0) {
        abort();
    }
    config_path = "/proc/self/fd/" + std::to_string(config_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(config_fd, 0) != 0 || lseek(config_fd, 0, SEEK_SET) != 0) {
        abort();
    }
    for (size_t done = 0; done < size;) {
        ssize_t written = write(config_fd, data + done, size - done);
        if (written <= 0) {
            abort();
        }
        done += static_cast<size_t>(written);
    }
    WYN::WYNConfig config(config_path);
    // Look up the text before the first "=" of the input, and a few fixed keys.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> keys = {text.substr(0, text.find('=')), "", "dbcount", "host"};
    for (const std::string& key : keys) {
        std::string value;
        config.get_value(key, value);
        std::vector<std::string> values;
        config.get_values(key, values);
        if (value != (values.empty() ? "" : values.front())) {
            abort();
        }
        // The C-string form of the key ends at its first NUL.
        std::string c_value;
        config.get_value(key.c_str(), c_value);
        char buffer[8];
        config.copy_value(key.c_str(), buffer, sizeof buffer);
        if (c_value.compare(0, 7, buffer) != 0) {
            abort();
        }
    }
    return 0;
}
