// The bound of one wait: the earlier of its timeout and another end, none when neither is set,
// and polls that never reach past it.
#include "dexo/wait_bound.h"

#include <gtest/gtest.h>

namespace WYN {
namespace {

TEST(WaitBound, EndsAtTheEarlierOfTimeoutAndEndAndPollsNoFurther) {
    const long now = WaitBound::now_ms();
    const struct {
        const char* what;
        int timeout;
        long end;
        bool ran_out;
        int longest_poll;  // ms
    } cases[] = {
        {"no timeout, no end: waits without limit", 0, 0, false, 50},
        {"no timeout: the end still applies", 0, now - 1, true, 0},
        {"a timeout and an end that has passed", 60, now - 1, true, 0},
        {"an end 20 ms away", 60, now + 20, false, 20},
        {"a timeout before a far end", 1, now + 3600 * 1000, false, 50},
        {"a timeout below zero is none", -5, 0, false, 50},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const WaitBound wait(k.timeout, k.end);
        EXPECT_EQ(wait.ran_out(), k.ran_out);
        EXPECT_LE(wait.poll_ms(), k.longest_poll);
        EXPECT_GE(wait.poll_ms(), 0);
        if (!k.ran_out && k.longest_poll == 50) {
            EXPECT_EQ(wait.poll_ms(), 50);
        }
    }
}

}  // namespace
}  // namespace WYN
