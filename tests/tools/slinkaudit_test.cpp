// slinkaudit run as a process against scratch billing databases on both servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/tool_process.h"

namespace WYN {
namespace testing {
namespace {

// Every case's link, block and expected value is an offset from S, so the expectations depend only
// on the differences and not on S itself.
const int S = 1700000000;      // open period's start
const int E = S + 30 * 86400;  // and end
// Seed values for unabon_period and unprepay_period of every link before any run; a link the tool
// must not touch still reads 111 and 222 afterwards.
const int kStored[2] = {111, 222};

// One blocks_info row of the case's account; unabon, unprepay and deleted are written as 0 or 1,
// and only rows with deleted set to 1 change the expected values (see the sixth case).
struct Block {
    int start, expire, unabon, unprepay, deleted;
};

// Expected unabon/unprepay periods after a run with: -f, -f -a, -f -p, -f -a -p.
struct LinkCase {
    const char* name;
    int link_start;
    std::vector<Block> blocks;
    // Indexed as [flag set, in kFlagSets order][0 for unabon, 1 for unprepay]; for example, the
    // fifth case's link is created at S+5000 with a flagged block from S-1000 to S+3000, so -f
    // alone counts the 3000 s of the block inside the period, and -a gives 3000 plus the 2000 s
    // before creation that the block does not cover, which is 5000.
    int expect[4][2];
};

const std::vector<LinkCase>& link_cases() {
    static const std::vector<LinkCase> cases = {
        {"created 3600 s after the period start, no blocks",
         S + 3600,
         {},
         {{0, 0}, {3600, 0}, {0, 3600}, {3600, 3600}}},
        {"block of 7200 s with both flags",
         S - 100,
         {{S + 1000, S + 8200, 1, 1, 1}},
         {{7200, 7200}, {7200, 7200}, {7200, 7200}, {7200, 7200}}},
        {"block without flags before the link's creation",
         S + 10000,
         {{S + 1000, S + 4000, 0, 0, 1}},
         {{0, 0}, {7000, 0}, {0, 7000}, {7000, 7000}}},
        {"block spanning the whole period",
         S - 100,
         {{S - 1000, E + 1000, 1, 0, 1}},
         {{E - S, 0}, {E - S, 0}, {E - S, 0}, {E - S, 0}}},
        {"block starting before the period, link inside",
         S + 5000,
         {{S - 1000, S + 3000, 1, 1, 1}},
         {{3000, 3000}, {5000, 3000}, {3000, 5000}, {5000, 5000}}},
        {"blocks not deleted, outside, or touching the start only",
         S + 100,
         {{S + 10, S + 50, 1, 1, 0}, {E + 10, E + 100, 1, 1, 1}, {S - 100, S, 1, 1, 1}},
         {{0, 0}, {100, 0}, {0, 100}, {100, 100}}},
        {"overlapping blocks before creation take more than the share",
         S + 1000,
         {{S, S + 1000, 0, 0, 1}, {S, S + 1000, 0, 0, 1}},
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    };
    return cases;
}

const std::vector<std::vector<std::string>> kFlagSets = {
    {"-f"}, {"-f", "-a"}, {"-f", "-p"}, {"-f", "-a", "-p"}};

class SlinkAuditTest : public ::testing::TestWithParam<Server> {
  protected:
    // When require_server reports false, db_ stays null and each test body returns at its first
    // line.
    void SetUp() override {
        if (!require_server(GetParam()))
            return;
        db_.reset(new BillingDb(GetParam(), current_test_hint()));
    }

    // Periods 1 (open) and 2 (expired); link i of case i on account i.  Links 101 to 103 must
    // stay as they are: a link without account, a deleted link, a link of an expired period.
    void load_cases() {
        // All statements are appended to one string and sent in a single exec at the end of
        // load_cases.
        std::string sql =
            "INSERT INTO discount_periods (id,start_date,end_date,is_expired) VALUES "
            "(1," +
            std::to_string(S) + "," + std::to_string(E) + ",0),(2," + std::to_string(S) + "," +
            std::to_string(E) + ",1);";
        // Writes a service_links row and a periodic_service_links row with the same id, seeded
        // with kStored, so the ids used by periods() are the link ids.
        auto link = [&](int id, int account, int period, int start, int deleted) {
            sql += "INSERT INTO service_links (id,account_id) VALUES (" + std::to_string(id) + "," +
                   std::to_string(account) + ");";
            sql +=
                "INSERT INTO periodic_service_links (id,discount_period_id,start_date,"
                "unabon_period,unprepay_period,is_deleted) VALUES (" +
                std::to_string(id) + "," + std::to_string(period) + "," + std::to_string(start) +
                "," + std::to_string(kStored[0]) + "," + std::to_string(kStored[1]) + "," +
                std::to_string(deleted) + ");";
        };
        const auto& cases = link_cases();
        for (size_t i = 0; i < cases.size(); ++i) {
            // Ids start at 1, so case i's account, link and blocks all use i+1, which the tests
            // rely on when they call periods(i + 1).
            int id = int(i) + 1;
            sql += "INSERT INTO accounts (id,block_recalc_abon,block_recalc_prepaid) VALUES (" +
                   std::to_string(id) + ",1,0);";
            link(id, id, 1, cases[i].link_start, 0);
            for (const Block& b : cases[i].blocks)
                sql +=
                    "INSERT INTO blocks_info (account_id,start_date,expire_date,unabon,"
                    "unprepay,is_deleted) VALUES (" +
                    std::to_string(id) + "," + std::to_string(b.start) + "," +
                    std::to_string(b.expire) + "," + std::to_string(b.unabon) + "," +
                    std::to_string(b.unprepay) + "," + std::to_string(b.deleted) + ");";
        }
        // Account 100 owns links 102 and 103; link 101 names account 999, which has no accounts
        // row.
        sql += "INSERT INTO accounts (id) VALUES (100);";
        link(101, 999, 1, S + 10, 0);
        link(102, 100, 1, S + 10, 1);
        link(103, 100, 2, S + 10, 0);
        db_->exec(sql);
    }

    std::vector<int> periods(int link_id) {
        Rows rows = db_->query(
            "SELECT unabon_period,unprepay_period FROM periodic_service_links "
            "WHERE id=" +
            std::to_string(link_id));
        // A missing or duplicated row gives an empty vector, so the comparison in the test fails
        // with both values shown instead of the test throwing.
        if (rows.size() != 1)
            return {};
        return {std::stoi(rows[0][0]), std::stoi(rows[0][1])};
    }

    std::unique_ptr<BillingDb> db_;
};

TEST_P(SlinkAuditTest, RecomputesLinksOfOpenPeriodsForEveryFlagSet) {
    if (!db_)
        return;
    load_cases();
    const auto& cases = link_cases();
    // The four flag sets run one after another on the same data without reloading; the expected
    // periods are absolute, so only the logged "from" values depend on the earlier runs.
    for (size_t f = 0; f < kFlagSets.size(); ++f) {
        std::vector<std::string> args = kFlagSets[f];
        // The -c option and its path go in front of the flags of the set.
        args.insert(args.begin(), {"-c", db_->config()});
        // Each run writes its own log, run0.log to run3.log, so every log count below is for that
        // run alone.
        ToolRun run = run_tool("slinkaudit", args, db_->dir(), "run" + std::to_string(f) + ".log");
        // The trace carries the tool's stderr into every failure reported in this iteration.
        SCOPED_TRACE("flags set " + std::to_string(f) + "\n" + run.err);
        ASSERT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("Processing.. See " + db_->dir() + "/run" + std::to_string(f) +
                               ".log for details\nDone.\n"),
                  std::string::npos)
            << run.out;
        for (size_t i = 0; i < cases.size(); ++i) {
            std::vector<int> expect{cases[i].expect[f][0], cases[i].expect[f][1]};
            EXPECT_EQ(periods(int(i) + 1), expect) << cases[i].name;
        }
        for (int untouched : {101, 102, 103})
            EXPECT_EQ(periods(untouched), std::vector<int>({kStored[0], kStored[1]})) << untouched;
        // Link 101's account has no accounts row, and the log must name it exactly once.
        EXPECT_EQ(count_lines(run.log, "SlinkAudit: brocken periodic slink <101>"), 1);
        // One change line for each case link, and none for links 101 to 103.
        EXPECT_EQ(count_lines(run.log, "SlinkAuidt: changed unabon_period for slink_id <"),
                  int(cases.size()));
        EXPECT_EQ(count_lines(run.log, "SlinkAudit: Started at "), 1);
        // With the prefix argument, only lines at the Info level are counted.
        EXPECT_EQ(count_lines(run.log, "SlinkAudit: Done.", " Info  : "), 1);
        // Values that do not change are still logged as changed and written.
        EXPECT_EQ(count_lines(run.log,
                              "for slink_id <2> account_id <2> disc_per_id <1> from "
                              "<7200> to <7200>"),
                  f == 0 ? 0 : 2);
        EXPECT_EQ(count_lines(run.log,
                              "UPDATE periodic_service_links SET unabon_period='7200',"
                              "unprepay_period='7200' WHERE id='2'"),
                  1);
        // Case 7's link is created 1000 s after S, and its two unflagged blocks together take 2000
        // s of that time, giving 1000 - 2000 = -1000; that happens once with -a or -p alone and in
        // both columns with -a -p, and never with -f alone.
        int negative = (f == 1 || f == 2) ? 1 : f == 3 ? 2 : 0;
        EXPECT_EQ(count_lines(run.log, "SlinkAudit: ", " Warn  : "), negative) << run.log;
        EXPECT_EQ(count_lines(run.log, "for slink_id <7> came out as <-1000>, written as 0"),
                  negative);
    }
}

TEST_P(SlinkAuditTest, RunWithFailingStatementsLeavesLinksAndExitsOne) {
    if (!db_)
        return;
    load_cases();
    // Without blocks_info, the tool's block statements fail: every link must keep its seeded
    // values, each must get one "left unchanged" line, and the run must end with status 1 while
    // still printing Done.
    db_->exec("DROP TABLE blocks_info");
    ToolRun run = run_tool("slinkaudit", {"-c", db_->config(), "-f", "-a"}, db_->dir());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("Done.\n"), std::string::npos) << run.out;
    for (size_t i = 0; i < link_cases().size(); ++i)
        EXPECT_EQ(periods(int(i) + 1), std::vector<int>({kStored[0], kStored[1]}));
    EXPECT_EQ(count_lines(run.log, "slink left unchanged"), int(link_cases().size()));
    EXPECT_EQ(count_lines(run.log, "SQL statements failed during the run"), 1) << run.log;
}

TEST_P(SlinkAuditTest, StartupFailureReportsFailedAndExitsOne) {
    if (!db_)
        return;
    // Each case writes a configuration that cannot open a database; the tool must then exit with
    // 1, report on stderr and never print Done.
    struct Case {
        const char* name;
        ConfigLines overrides;
    } const cases[] = {
        {"wrong password", ConfigLines{{"database_password", "not the password"}}},
        {"unknown database type", ConfigLines{{"database_type", "MySQL"}}},
    };
    for (const Case& c : cases) {
        std::string config = db_->write_config("bad.cfg", c.overrides);
        // No log name is passed, so run_tool's default "tool.log" is used, which is the path the
        // expected error message names.
        ToolRun run = run_tool("slinkaudit", {"-f", "-c", config}, db_->dir());
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, "Failed. See " + db_->dir() + "/tool.log for details\n") << c.name;
        EXPECT_EQ(run.out.find("Done."), std::string::npos) << c.name;
    }
}

// The name generator turns each Server value into its server_type text, so every test name shows
// which server it ran against.
INSTANTIATE_TEST_SUITE_P(Servers, SlinkAuditTest,
                         ::testing::Values(Server::mysql, Server::postgres),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(server_type(info.param));
                         });

// Usage does not need a database.
TEST(SlinkAuditUsage, WithoutFixFlagPrintsUsageAndAttachesLog) {
    ScratchDir dir("slinkaudit_usage");
    struct Case {
        std::vector<std::string> args;
        bool log_created;
    } const cases[] = {{{}, true}, {{"-a", "-p"}, true}, {{"-h"}, false}};
    for (const Case& c : cases) {
        // The log is removed first so that the existence check sees only the file left by this
        // case.
        std::remove(dir.file("slinkaudit.log").c_str());
        // An empty log name means no -l is passed, so the tool falls back to ./slinkaudit.log
        // inside the scratch directory, its working directory.
        ToolRun run = run_tool("slinkaudit", c.args, dir.path(), "");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out,
                  "WYN5 Billing System periodic_service_links table check utility\n\n"
                  "Usage:\n"
                  "  -c     [Path to WYN5 config file, default /kalvo/wyn5/wyn5.cfg]\n"
                  "  -l     [Path to log file, default ./slinkaudit.log]\n"
                  "  -f     [Force fix]\n"
                  "  -a     [Recalc abon for created slinks]\n"
                  "  -p     [Recalc prepaid for created slinks]\n"
                  "  -h     [Show usage information]\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(access(dir.file("slinkaudit.log").c_str(), F_OK) == 0, c.log_created);
    }
}

}  // namespace
}  // namespace testing
}  // namespace WYN
