// Smoke test of the SimCore helper: start, port, ledger, stop.
#include "tests/support/sim_core.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connects to the core and reads the 4-byte header of its first packet; the header or "".
std::string first_header(int port) {
    // Exercises SimCore end to end against the real simulator. One test starts it, reads a first
    // packet and checks the ledger through the stop event. One restarts on the same port and
    // checks that the ledger keeps both runs. One starts from a shipped scenario file, and one
    // checks that rejected scenarios fail start() with a readable error.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // A failed connect leaves out empty. A short read returns only the bytes received, so a length
    // check against 4 catches a truncated header.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char buf[4];
        size_t got = 0;
        while (got < sizeof buf) {
            ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        out.assign(buf, got);
    }
    close(fd);
    return out;
}

TEST(SimCore, StartsServesAndRecordsThenStopsOnRequest) {
    WYN::SimCore core(R"({"web_account": {"login": "web", "password": "pw"}})");
    ASSERT_EQ(core.start(), 0) << core.error();
    ASSERT_GT(core.port(), 0);

    // A session-init of 44 bytes: version 35, session id and challenge.
    EXPECT_EQ(first_header(core.port()), std::string("\xC0\x23\x00\x2C", 4));
    // The disconnect is logged after the fact, so the test waits for it rather than reading the
    // ledger at once. The check against conn 11 shows that has() does not accept a longer number
    // sharing the digit.
    std::string line = core.wait_for_event("disconnect", "closed", "false");
    ASSERT_FALSE(line.empty()) << core.output();
    EXPECT_TRUE(WYN::SimCore::has(line, "conn", 1));
    EXPECT_FALSE(WYN::SimCore::has(line, "conn", 11));

    auto inits = core.events("init");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_TRUE(WYN::SimCore::has(inits[0], "conn", 1));
    EXPECT_TRUE(WYN::SimCore::has_text(core.events("listen").at(0), "ev", "listen"));
    EXPECT_TRUE(WYN::SimCore::has(core.events("listen").at(0), "port", core.port()));

    // 0 means the simulator exited cleanly on SIGTERM. Its last ledger line must then be the bare
    // stop event.
    EXPECT_EQ(core.stop(), 0);
    EXPECT_FALSE(core.running());
    auto all = core.ledger();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "{\"ev\":\"stop\"}");
}

TEST(SimCore, RestartsOnTheSamePortAndKeepsTheLedger) {
    WYN::SimCore core(R"({})");
    ASSERT_EQ(core.start(), 0) << core.error();
    int port = core.port();
    EXPECT_EQ(core.stop(), 0);
    // The same directory is reused, so the ledger holds the listen events of both runs in order.
    ASSERT_EQ(core.start(port), 0) << core.error();
    EXPECT_EQ(core.port(), port);
    EXPECT_EQ(first_header(port).size(), 4u);
    auto listens = core.events("listen");
    ASSERT_EQ(listens.size(), 2u);
    EXPECT_TRUE(WYN::SimCore::has(listens[1], "port", port));
}

TEST(SimCore, StartsFromTheShippedDefaultScenario) {
    WYN::SimCore core(WYN::SimCore::scenario_file("default.json"));
    ASSERT_EQ(core.start(), 0) << core.error();
    EXPECT_GT(core.port(), 0);
}

TEST(SimCore, StartReportsAnUnusableScenario) {
    const char* cases[] = {
        R"({"subscribers": [{"password": "no login"}]})",
        R"({"faults": {"calls": {"rpc_get_setting": {"fault": "explode"}}}})",
        "/nonexistent/scenario.json",
    };
    for (const char* scenario : cases) {
        WYN::SimCore core(scenario);
        EXPECT_NE(core.start(), 0) << scenario;
        // start() puts the child's output after its own prefix, so the simulator's own message
        // must mention the scenario.
        EXPECT_NE(core.error().find("scenario"), std::string::npos) << core.error();
        EXPECT_FALSE(core.running());
    }
}

}  // namespace
