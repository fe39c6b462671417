// Logger: line format, routing of levels to the streams and the alert logger, stream files.
#include "framework/logger.h"

#include <gtest/gtest.h>

#include "framework/log_capture.h"

namespace WYN {
namespace {

TEST(Logger, LineIsPrefixTimeNameAndMessage) {
    LogCapture log;
    LogFacility facility("WYN5 Config");
    log_facility(&facility, L_NOTICE, "Processing config file: %s", "/x.cfg");
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 9), " Notice: ");
    EXPECT_EQ(lines[0][12], ' ');
    EXPECT_EQ(lines[0].substr(25), "WYN5 Config: Processing config file: /x.cfg");
}

}  // namespace
}  // namespace WYN
