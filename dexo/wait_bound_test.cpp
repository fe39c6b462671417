// The bound of one wait: the earlier of its ends, none when neither is set, polls that never
// reach past it, and the step that asks the end before it looks at the descriptor.
#include "dexo/wait_bound.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace WYN {
namespace {

TEST(WaitBound, EndsAtTheEarlierOfItsEndsAndPollsNoFurther) {
    const long far = 3600L * 1000;
    // Each end is taken from the clock as the case is made, so that no stall between the
    // cases moves one of them.
    const struct {
        const char* what;
        long (*end)();
        bool ended;
        int longest_poll;  // ms
        int shortest_poll;
    } cases[] = {
        {"no end: waits without limit", [] { return 0L; }, false, 50, 50},
        {"an end that has passed", [] { return WaitBound::now_ms() - 1; }, true, 0, 0},
        {"an end far away: the 50 ms step", [] { return WaitBound::now_ms() + far; }, false, 50,
         50},
        {"an end 20 ms away", [] { return WaitBound::now_ms() + 20; }, false, 20, 0},
        {"an end below zero is none", [] { return -5L; }, false, 50, 50},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const WaitBound wait(k.end());
        EXPECT_EQ(wait.ended(), k.ended);
        EXPECT_LE(wait.poll_ms(), k.longest_poll);
        EXPECT_GE(wait.poll_ms(), k.shortest_poll);
    }
}

TEST(WaitBound, EndsInSecondsAndTheEarlierOfTwo) {
    EXPECT_EQ(WaitBound::end_after(0), 0);
    EXPECT_EQ(WaitBound::end_after(-3), 0);
    const long before = WaitBound::now_ms();
    const long end = WaitBound::end_after(2);
    EXPECT_GE(end, before + 2000);
    EXPECT_LE(end, WaitBound::now_ms() + 2000);
    const struct {
        long a, b, want;
    } cases[] = {{0, 0, 0}, {0, 7, 7}, {7, 0, 7}, {7, 9, 7}, {9, 7, 7}, {-1, 7, 7}, {7, -1, 7}};
    for (const auto& k : cases) {
        EXPECT_EQ(WaitBound::earlier(k.a, k.b), k.want) << k.a << " " << k.b;
    }
}

// The step asks the end before the descriptor: a socket that always has data does not keep a
// wait going past its end, and a descriptor without the events asked for is polled, not read.
TEST(WaitBound, StepAsksTheEndBeforeTheDescriptor) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    short revents = 0;
    EXPECT_EQ(WaitBound(0).step(pair[0], POLLIN, true, &revents), WaitBound::Step::ready);
    EXPECT_TRUE(revents & POLLIN);
    EXPECT_EQ(WaitBound(WaitBound::now_ms() - 1).step(pair[0], POLLIN, true, &revents),
              WaitBound::Step::ran_out);
    EXPECT_EQ(revents, 0);
    // Nothing to read on the other end: the step passes, within its 50 ms.
    EXPECT_EQ(WaitBound(0).step(pair[1], POLLIN), WaitBound::Step::again);
    // A loop's first try, before anything blocked: only the end is asked.
    EXPECT_EQ(WaitBound(0).step(pair[1], POLLIN, false), WaitBound::Step::ready);
    EXPECT_EQ(WaitBound(WaitBound::now_ms() - 1).step(pair[1], POLLIN, false),
              WaitBound::Step::ran_out);
    EXPECT_EQ(WaitBound(0).step(-1, POLLIN), WaitBound::Step::failed);
    close(pair[1]);
    close(pair[0]);
}

}  // namespace
}  // namespace WYN
