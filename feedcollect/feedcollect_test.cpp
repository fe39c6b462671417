// The collector's settings that no peer shows: the wait for the core's answer.
#include "feedcollect/feedcollect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "framework/wyn_config.h"

namespace {

TEST(Collector, AnswerWaitIs30SecondsUnlessTheEnvironmentSetsIt) {
    char path[] = "/tmp/wyn_feedcollect_cfg_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // pbx: the collector reads its settings without connecting to the core.
    std::ofstream(path) << "data_source=pbx\n";
    WYN::WYNConfig config(path);
    const struct {
        const char* value;  // null: unset
        int seconds;
    } cases[] = {{nullptr, 30}, {"4", 4}, {"junk", 30}};
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            unsetenv("WYN_CORE_ANSWER_TIMEOUT");
        } else {
            setenv("WYN_CORE_ANSWER_TIMEOUT", c.value, 1);
        }
        feedcollect collector(&config);
        EXPECT_EQ(collector.answer_timeout(), c.seconds) << (c.value ? c.value : "unset");
    }
    unsetenv("WYN_CORE_ANSWER_TIMEOUT");
    unlink(path);
}

}  // namespace
