// billaudit run as a process against scratch billing databases on both servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/tool_process.h"

namespace WYN {
namespace testing {
namespace {

// Runs billaudit as a separate process against a scratch billing database on each server type. The
// tests check its standard output, its log, its exit status and each invoice entry's version
// column afterwards. SetUp loads accounts, invoices and one invoice_entry row per entry case; each
// case carries the version it should end with and the debug line expected for it. Other tests
// break the entry table, by dropping it or adding a check constraint, to see failed statements
// counted and kept out of the Fixed list. One test checks the usage text printed without -f.
const int W0 = 1700000000;  // window start
// One day after W0. Invoices 4 and 5 sit exactly on W0 and W1, and their entries are expected not
// to be looked at, so both ends of the window count as outside it.
const int W1 = W0 + 86400;  // window end

// One invoice_entry row, with its expected version and debug line after a run over the window.
struct EntryCase {
    const char* name;
    int id, invoice_id;
    double sum, tax;
    int version;       // expected afterwards
    const char* line;  // expected debug line, or nullptr when the invoice is not looked at
};

// Entry 11 has tax 18 = 100 × 0.18 on the net sum and stays at 0. Entry 12 has sum 118 = 100 + 18,
// with the tax inside the sum, and is marked 1. Entry 21 has 59 = 50 + 9 with 9 = 50 × 0.18 and is
// marked under account 2's rate of 0.1800001. Account 3's rate of 0.181 leaves entry 31 untouched,
// and invoice 6's account 404 has no row in accounts.
const std::vector<EntryCase>& entry_cases() {
    static const std::vector<EntryCase> cases = {
        {"tax from the net sum", 11, 1, 100, 18, 0, "BillAudit: Normal entry 11 found."},
        {"tax from the gross sum", 12, 1, 118, 18, 1, "BillAudit: WYN-5.2.1-005 entry 12 found."},
        {"neither", 13, 1, 100, 20, 0,
         "BillAudit: Unknown entry 13 found (sum 100.000000, tax 20.000000)."},
        {"zero sum and tax", 14, 1, 0, 0, 0,
         "BillAudit: Unknown entry 14 found (sum 0.000000, tax 0.000000)."},
        {"account rate within the tolerance", 21, 2, 59, 9, 1,
         "BillAudit: WYN-5.2.1-005 entry 21 found."},
        {"account rate outside the tolerance", 31, 3, 118, 18, 0, nullptr},
        {"invoice dated at the window start", 41, 4, 118, 18, 0, nullptr},
        {"invoice dated at the window end", 51, 5, 118, 18, 0, nullptr},
        {"invoice without account", 61, 6, 118, 18, 0, nullptr},
    };
    return cases;
}

class BillAuditTest : public ::testing::TestWithParam<Server> {
  protected:
    void SetUp() override {
        // When the server is not available, db_ stays null and every test returns early.
        if (!require_server(GetParam()))
            return;
        db_.reset(new BillingDb(GetParam(), current_test_hint()));
        // std::to_string of a double writes six decimals, so 118 goes in as 118.000000.
        std::string sql =
            "INSERT INTO accounts (id,vat_rate) VALUES (1,0.18),(2,0.1800001),(3,0.181);"
            "INSERT INTO invoices (id,account_id,invoice_date) VALUES "
            "(1,1," +
            std::to_string(W0 + 10) + "),(2,2," + std::to_string(W0 + 20) +
            "),"
            "(3,3," +
            std::to_string(W0 + 30) + "),(4,1," + std::to_string(W0) +
            "),"
            "(5,1," +
            std::to_string(W1) + "),(6,404," + std::to_string(W0 + 40) + ");";
        for (const EntryCase& c : entry_cases())
            sql += "INSERT INTO invoice_entry (id,invoice_id,sum_cost,tax_amount) VALUES (" +
                   std::to_string(c.id) + "," + std::to_string(c.invoice_id) + "," +
                   std::to_string(c.sum) + "," + std::to_string(c.tax) + ");";
        db_->exec(sql);
    }

    // Arguments: -f to fix, the scratch config, start W0, end W1 and rate 0.18.
    std::vector<std::string> window() {
        return {"-f", "-c",  db_->config(), "-s", std::to_string(W0), "-e", std::to_string(W1),
                "-r", "0.18"};
    }

    std::unique_ptr<BillingDb> db_;
};

TEST_P(BillAuditTest, MarksGrossSumEntriesOfMatchingAccountsInWindow) {
    if (!db_)
        return;
    ToolRun run = run_tool("billaudit", window(), db_->dir());
    ASSERT_EQ(run.status, 0) << run.err << run.log;
    EXPECT_EQ(run.out,
              "WYN5 Billing System invoice tables check utility\n"
              "Processing.. See " +
                  db_->dir() + "/tool.log for details\nDone.\n");
    for (const EntryCase& c : entry_cases()) {
        EXPECT_EQ(db_->scalar("SELECT version FROM invoice_entry WHERE id=" + std::to_string(c.id)),
                  std::to_string(c.version))
            << c.name;
        if (c.line) {
            EXPECT_EQ(count_lines(run.log, c.line), 1) << c.name << "\n" << run.log;
        }
        // Each id's "found" line must appear exactly once when expected and never otherwise, which
        // catches entries looked at unexpectedly.
        EXPECT_EQ(count_lines(run.log, "entry " + std::to_string(c.id) + " found"), c.line ? 1 : 0)
            << c.name;
    }
    // Invoice 1 is reported once even though four entries belong to it.
    EXPECT_EQ(count_lines(run.log, "BillAudit: account_id 1 invoice_id 1"), 1);
    // The marked entries are listed after all invoices, in the order marked.
    size_t fixed12 = run.log.find("BillAudit: Fixed entry '12'");
    size_t fixed21 = run.log.find("BillAudit: Fixed entry '21'");
    ASSERT_NE(fixed12, std::string::npos);
    ASSERT_NE(fixed21, std::string::npos);
    EXPECT_LT(fixed12, fixed21);
    EXPECT_GT(fixed12, run.log.find("entry 21 found"));
    EXPECT_EQ(count_lines(run.log, "Fixed entry"), 2);
    EXPECT_EQ(count_lines(run.log, "BillAudit: Conversion started at "), 1);

    // A window without invoices marks nothing and lists nothing.
    ToolRun empty = run_tool("billaudit", {"-f", "-c", db_->config(), "-s", "1", "-e", "2"},
                             db_->dir(), "empty.log");
    // The window from 1 to 2 holds no invoices. The separate log name keeps the first run's log
    // intact.
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(count_lines(empty.log, "Fixed entry"), 0);
    EXPECT_EQ(count_lines(empty.log, "BillAudit: Done."), 1);
}

TEST_P(BillAuditTest, DroppedEntryTableEndsDoneWithStatusOne) {
    if (!db_)
        return;
    // With the table gone, the run must still print Done., exit with status 1, and report 2 failed
    // statements.
    db_->exec("DROP TABLE invoice_entry");
    ToolRun run = run_tool("billaudit", window(), db_->dir());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("Done.\n"), std::string::npos);
    EXPECT_EQ(count_lines(run.log, "Fixed entry"), 0);
    EXPECT_EQ(count_lines(run.log, "BillAudit: 2 SQL statements failed during the run"), 1)
        << run.log;
}

TEST_P(BillAuditTest, EntryWhoseMarkFailedIsNotListedAsFixed) {
    if (!db_)
        return;
    // The table refuses version 1 for the entries of invoice 1 (entry 12); entry 21 is marked.
    db_->exec(
        "ALTER TABLE invoice_entry ADD CONSTRAINT keep_invoice_1 CHECK (invoice_id <> 1 OR version "
        "<> 1)");
    // Only entry 12's update is refused, so exactly 1 failed statement is counted and only 21 is
    // listed as fixed.
    ToolRun run = run_tool("billaudit", window(), db_->dir());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("Done.\n"), std::string::npos);
    EXPECT_EQ(db_->scalar("SELECT version FROM invoice_entry WHERE id=12"), "0");
    EXPECT_EQ(db_->scalar("SELECT version FROM invoice_entry WHERE id=21"), "1");
    EXPECT_EQ(count_lines(run.log, "Fixed entry '12'"), 0) << run.log;
    EXPECT_EQ(count_lines(run.log, "BillAudit: Fixed entry '21'"), 1);
    EXPECT_EQ(count_lines(run.log, "BillAudit: 1 SQL statements failed during the run"), 1);
}

// Each instance takes the server_type text of its server as the suffix of its name.
INSTANTIATE_TEST_SUITE_P(Servers, BillAuditTest, ::testing::Values(Server::mysql, Server::postgres),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(server_type(info.param));
                         });

TEST(BillAuditUsage, WithoutFixFlagPrintsUsage) {
    ScratchDir dir("billaudit_usage");
    // Without -f, the tool prints usage and exits 0 even though -s was given.
    ToolRun run = run_tool("billaudit", {"-s", "5"}, dir.path(), "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "WYN5 Billing System invoice tables check utility\n\n"
              "Usage:\n"
              "  -f     [Fix invoices tables, default show usage]\n"
              "  -c     [Path to WYN5 config file, default /kalvo/wyn5/wyn5.cfg]\n"
              "  -l     [Path to log file, default ./billaudit.log]\n"
              "  -s     [Unix timestamp of start time, default is WYN-5.2.1-005 release date "
              "(04.12.2007)]\n"
              "  -e     [Unix timestamp of end time, default is current time]\n"
              "  -r     [Value added tax rate, default is 0.18]\n"
              "  -h     [Show usage information]\n");
}

}  // namespace
}  // namespace testing
}  // namespace WYN
