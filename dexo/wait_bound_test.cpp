// The bound of one wait: the earlier of its ends, none when neither is set, polls that never
// reach past it, and the step that asks the end before it looks at the descriptor.
#include "dexo/wait_bound.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace WYN {
namespace {

TEST(WaitBound, EndedOnlyOnceItsEndHasCome) {
    const long far = 3600L * 1000;
    // Each end is taken from the clock as the case is made, and none lies so near that a stall
    // between the lines of a case could pass it.
    const struct {
        const char* what;
        long (*end)();
        bool ended;
        int poll;  // ms
    } cases[] = {
        {"no end: waits without limit", [] { return 0L; }, false, 50},
        {"an end that has passed", [] { return WaitBound::now_ms() - 1; }, true, 0},
        {"an end far away: the 50 ms step", [] { return WaitBound::now_ms() + far; }, false, 50},
        {"an end below zero is none", [] { return -5L; }, false, 50},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const WaitBound wait(k.end());
        EXPECT_EQ(wait.ended(), k.ended);
        EXPECT_EQ(wait.poll_ms(), k.poll);
    }
}

// A poll never reaches past the end: each is at most the time that was left just before it was
// asked for (the clock only moves on), and at most the 50 ms step, until the end has come.
TEST(WaitBound, PollReachesNoFurtherThanTheTimeLeft) {
    for (const long away : {20L, 120L}) {
        SCOPED_TRACE(away);
        const WaitBound wait(WaitBound::now_ms() + away);
        long asked = 0;
        long past_the_end = -1;  // the first poll that reached past the time left, if any
        while (!wait.ended()) {
            const long left = std::max(wait.end_ms() - WaitBound::now_ms(), 0L);
            const int poll = wait.poll_ms();
            ++asked;
            if (past_the_end < 0 && (poll > left || poll > WaitBound::poll_step_ms || poll < 0)) {
                past_the_end = poll;
            }
            usleep(1000);
        }
        EXPECT_EQ(past_the_end, -1) << "of " << asked << " polls";
        EXPECT_EQ(wait.poll_ms(), 0);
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
