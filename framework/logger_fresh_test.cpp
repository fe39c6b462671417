// A Logger on first use: every stream on standard error, only the debug stream enabled, the
// alert logger's addresses emptied; a tool that attaches its file to the debug stream gets
// every line there and nothing on standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "framework/logger.h"
#include "framework/smtp_logger.h"

namespace WYN {
namespace {

TEST(LoggerFirstUse, StartsOnStandardErrorWithOnlyDebugEnabled) {
    Logger* logger = Logger::instance();
    for (unsigned index = 0; index < 8; ++index) {
        EXPECT_EQ(logger->stream_file(index), stderr) << index;
        EXPECT_EQ(logger->stream_path(index), "") << index;
        EXPECT_EQ(logger->stream_enabled(index), index == 7) << index;
    }
    EXPECT_EQ(logger->level(), 3);
    EXPECT_EQ(logger->key(), "logger");
    EXPECT_STREQ(logger->name(), "WYN5 Logger");
    SmtpLogger* alerts = logger->alert_logger();
    ASSERT_NE(alerts, nullptr);
    EXPECT_STREQ(alerts->name(), "SMTP Logger");
    EXPECT_EQ(alerts->recipient(), "");
    EXPECT_EQ(alerts->sender(), "");
    EXPECT_EQ(alerts->hostname(), "");
    EXPECT_EQ(ntohs(alerts->relay().sin_port), 25);

    // The tools' start-up: the log file on the debug stream, every level lands there only.
    char dir[] = "/tmp/wyn_fresh_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string log = std::string(dir) + "/slinkaudit.log";
    testing::internal::CaptureStderr();
    ASSERT_NE(logger->set_stream(7, log.c_str(), 1), nullptr);
    for (int level = 0; level <= 9; ++level) {
        log_named(nullptr, level, "tool", "level %d", level);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line.substr(25));
    }
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "WYN5 Logger: New `?Debug : ' stream: " + log);
    for (int level = 0; level <= 9; ++level) {
        EXPECT_EQ(lines[1 + level], "tool: level " + std::to_string(level));
    }
    EXPECT_FALSE(logger->stream_enabled(0));
    EXPECT_FALSE(logger->stream_enabled(3));
    unlink(log.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace WYN
