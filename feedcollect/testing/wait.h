// Bounded waits for what another thread or process has logged.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <string>

#include "framework/log_capture.h"

namespace feedtest {

// True once the capture holds the message ("name: text") at least count times; gives up after
// about timeout_ms.
inline bool wait_for_message(const WYN::LogCapture& log, const std::string& message,
                             int count = 1, int timeout_ms = 20000) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        const auto messages = log.messages();
        if (std::count(messages.begin(), messages.end(), message) >= count) return true;
        usleep(10000);
    }
    return false;
}

inline bool logged(const WYN::LogCapture& log, const std::string& message) {
    const auto messages = log.messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

}  // namespace feedtest
