// The command "user_blocks" against the simulated core: the seven cells of each block, the
// names of the codes, the period frame and the failures. Times are shown in UTC here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/testing/command_run.h"
#include "cgi/testing/unclean_ends.h"

namespace WYN {
namespace {

using Cells = std::vector<std::string>;

// s_mon=2 is March, so the period runs from 1204329600 (00:00:00 on 1 March 2008 UTC) to
// 1204329600 + 30*86400 + 23*3600 + 59*60 = 1207007940.
const char kMarch[] =
    "s_hour=0&s_min=0&s_mday=1&s_mon=2&s_year=2008&e_hour=23&e_min=59&e_mday=31&e_mon=2"
    "&e_year=2008";

// Blocks with every code of both tables, codes outside them, and one outside March.
std::string scenario(const std::string& faults = "{}") {
    // Each block is id, from, to, object code, kind code and comment, in the order run reads them.
    // Block 16 lies in May, so the expected rows leave it out. Codes 0, 4, 3 and -1 fall outside
    // the name tables.
    return R"({"web_account": {"login": "webservice", "password": "web-secret"},
 "subscribers": [{"login": "alice", "password": "alice-pw", "login_type": 3,
   "blocks": [[11, 1204452000, 1204720215, 1, 0, "asked & granted"],
              [12, 1204452000, 0, 2, 1, ""],
              [13, 1204720215, 1205136000, 3, 2, "<admin>"],
              [14, 1205136000, 1205136000, 0, 3, "x"],
              [15, 1205136000, 1205136000, 4, -1, ""],
              [16, 1209600000, 1209600000, 1, 0, "May"]]}],
 "faults": {"calls": )" +
           faults + "}}";
}

// The UtcZone member lives as long as each test, so the formatted times in the expectations are
// UTC times.
class BlocksTest : public ::testing::Test {
    UtcZone utc_;
};

TEST_F(BlocksTest, BlocksOfAPeriodWithTheirNames) {
    SimCore core(scenario());
    ASSERT_EQ(core.start(), 0) << core.error();
    CommandRun run(core, "user_blocks", kMarch);
    ASSERT_TRUE(run.registered);
    EXPECT_EQ(run.template_file, "user_blocks.xml");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.error(), "");
    EXPECT_EQ(run.err, "");
    // The start of the period is written as data even when rows follow.
    EXPECT_EQ(run.data("cur_period_start"), Cells{"00:00:00 1/3/2008"});
    // Five rows, because block 16 lies outside March.
    ASSERT_EQ(run.rows("accounts_blocks_info"), 5);
    // The sixth cell is always empty. Block 12's end time of 0 is shown as the epoch.
    const Cells expected[] = {
        {"11", "10:00:00 2/3/2008", "12:30:15 5/3/2008", "User", "Voluntary block", "",
         "asked & granted"},
        {"12", "10:00:00 2/3/2008", "00:00:00 1/1/1970", "Account", "System block", "", ""},
        {"13", "12:30:15 5/3/2008", "08:00:00 10/3/2008", "Service link", "Administrative block",
         "", "<admin>"},
        {"14", "08:00:00 10/3/2008", "08:00:00 10/3/2008", "unknown", "unknown", "", "x"},
        {"15", "08:00:00 10/3/2008", "08:00:00 10/3/2008", "unknown", "unknown", "", ""},
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(run.cells("accounts_blocks_info", i + 1), expected[i]) << i;
    }
    std::vector<std::string> calls = calls_of(core, -0x4013);
    ASSERT_EQ(calls.size(), 1u);
    // The period reaches the core as exactly two time items: the start and the end from kMarch.
    EXPECT_EQ(items_of(calls[0]),
              R"([{"type":"time","value":1204329600},{"type":"time","value":1207007940}])");
}

// Every case returns 0. The cases differ in the error mark, the children written below /WYN/db,
// and how many calls the core saw.
TEST_F(BlocksTest, WithoutPeriodOrOnFailureNoBlocksAreShown) {
    struct Case {
        const char* name;
        std::string query;
        std::string faults;
        std::string answer;  // a fixed answer, "" for the fixtures
        const char* error;
        Cells children;
        size_t calls;
    } cases[] = {
        {"no period: the frame alone", "", "{}", "", "", {"dates", "data:data_invisible"}, 0},
        {"no blocks",
         kMarch,
         "{}",
         R"([{"int": 0}])",
         "",
         {"dates", "data:cur_period_start", "data:cur_period_end"},
         1},
        {"a negative count reads nothing",
         kMarch,
         "{}",
         R"([{"int": -2}])",
         "",
         {"dates", "data:cur_period_start", "data:cur_period_end"},
         1},
        {"a broken answer drops even the complete blocks",
         kMarch,
         R"({"rpc_blocks_info": {"fault": "break_after", "k": 10}})",
         "",
         "ERROR",
         {"dates", "data:cur_period_start", "data:cur_period_end"},
         1},
        {"a refused call",
         kMarch,
         R"({"rpc_blocks_info": {"fault": "reject"}})",
         "",
         "ERROR",
         {"dates", "data:cur_period_start", "data:cur_period_end"},
         1},
    };
    for (const Case& c : cases) {
        std::string sc = scenario(c.faults);
        if (!c.answer.empty()) {
            // The fixed answer is spliced into alice's entry as a "functions" key, just before
            // "blocks", so it replaces the answer built from her blocks.
            sc.insert(sc.find("\"blocks\""),
                      R"("functions": {"rpc_blocks_info": {"answer": )" + c.answer + "}}, ");
        }
        SimCore core(sc);
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_blocks", c.query);
        EXPECT_EQ(run.result, 0) << c.name;
        EXPECT_EQ(run.error(), c.error) << c.name;
        EXPECT_EQ(run.children(), c.children) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
        // With no period the count is 0, because run returns before client.call.
        EXPECT_EQ(core.events("call").size(), c.calls) << c.name;
    }
}

// Every block, then an answer that does not end cleanly: no rows, the error mark.
TEST_F(BlocksTest, AnAnswerThatDoesNotEndCleanlyShowsNoBlocks) {
    // Every kind of unclean end yields no rows and the error mark. The period frame is still
    // written, because add_period_frame runs before the call.
    for (const UncleanEnd& end : kUncleanEnds) {
        SimCore core(scenario(unclean_call("rpc_blocks_info", end)));
        ASSERT_EQ(core.start(), 0) << core.error();
        CommandRun run(core, "user_blocks", kMarch);
        EXPECT_EQ(run.result, 0) << end.what;
        EXPECT_EQ(run.error(), "ERROR") << end.what;
        EXPECT_EQ(run.rows("accounts_blocks_info"), 0) << end.what;
        EXPECT_EQ(run.data("cur_period_start"), Cells{"00:00:00 1/3/2008"}) << end.what;
    }
}

}  // namespace
}  // namespace WYN
