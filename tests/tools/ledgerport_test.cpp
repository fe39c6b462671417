// ledgerport run as a process against a scratch billing database and a scratch integration
// database on the MariaDB test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/tools/tool_process.h"

namespace WYN {
namespace testing {
namespace {

// A customer id with a quote, backslashes, double quotes and a %s; invoice 1 must get it back
// unchanged.
const char kQuoted[] = "O'Brien \\ \"1C\" \\' %s";

// Escapes for MySQL by putting a backslash before each quote and backslash, so O'B becomes 'O\'B'.
std::string my_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

class LedgerPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!require_server(Server::mysql))
            return;
        billing_.reset(new BillingDb(Server::mysql, current_test_hint()));
        // The integration database is a second scratch database on the same server, named with an
        // "_ic" suffix and filled from its schema file. ledgerport.cfg, written into the billing
        // directory, points at it.
        ic_.reset(new ScratchDatabase(Server::mysql, current_test_hint() + "_ic"));
        ic_->exec_file(schema_file("ledgerport_ic.sql"));
        ic_config_ = ic_->write_config(billing_->dir() + "/ledgerport.cfg", Transport::socket,
                                       BillingDb::quick_settings());

        // Users 1 to 3000, user 7 deleted; 2500 customers with an accounting id and ten without.
        std::string users = "INSERT INTO users (id,is_deleted) VALUES ";
        for (int i = 1; i <= 3000; ++i)
            users += (i > 1 ? ",(" : "(") + std::to_string(i) + (i == 7 ? ",1)" : ",0)");
        billing_->exec(users + ";");
        billing_->exec(
            "INSERT INTO invoices (id) VALUES (1),(2);"
            "INSERT INTO payment_transactions (id) VALUES (1),(2);");
        // wyn5_id equals the customer's id. Customers 2501 to 2510 have an empty ic_id, so the
        // conversion skips them.
        std::string customers = "INSERT INTO customers (id,wyn5_id,ic_id) VALUES ";
        for (int i = 1; i <= 2510; ++i) {
            bool empty = i > 2500;  // no accounting id yet
            customers += (i > 1 ? ",(" : "(") + std::to_string(i) + "," + std::to_string(i) +
                         (empty ? ",'')" : ",'C" + std::to_string(i) + "')");
        }
        ic_->exec(customers + ";");
        // Bill 3 names billing id 999, for which there is no invoice.
        ic_->exec("INSERT INTO bills (id,wyn5_id,ic_id) VALUES (1,1," + my_literal(kQuoted) +
                  "),(2,2,'B-2'),(3,999,'B-999');"
                  // Ids of 0 and below must not make the paging start over.
                  "ALTER TABLE payments MODIFY id BIGINT NOT NULL;"
                  "INSERT INTO payments (id,wyn5_id,ic_id) VALUES (-1,1,'P-1'),(0,2,'P-2');");
    }

    // A run that loops is ended after a minute.
    ToolRun run(const std::vector<std::string>& flags, const std::string& log = "tool.log") {
        // The integration configuration goes after -c and the billing one after -u, then the
        // test's flags.
        std::vector<std::string> args{"-c", ic_config_, "-u", billing_->config()};
        args.insert(args.end(), flags.begin(), flags.end());
        return run_tool("ledgerport", args, billing_->dir(), log, 60);
    }

    // One row of ic_id, ic_status and "1" or "0" for whether last_sync_date is above 0.
    Rows record(const std::string& table, int id) {
        return billing_->query("SELECT ic_id,ic_status,last_sync_date>0 FROM " + table +
                               " WHERE id=" + std::to_string(id));
    }

    std::unique_ptr<BillingDb> billing_;
    std::unique_ptr<ScratchDatabase> ic_;
    std::string ic_config_;
};

TEST_F(LedgerPortTest, AllConvertsCustomersBillsPaymentsPageByPage) {
    if (!billing_)
        return;
    ToolRun r = run({"-a"});
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    EXPECT_EQ(r.out, "WYN5 Billing System 1C integration system database conversion tool\n");
    EXPECT_EQ(r.err, "");

    struct Expect {
        const char* table;
        int id;
        Rows row;
    } const expects[] = {
        {"users", 1, {{"C1", "2", "1"}}},
        {"users", 2500, {{"C2500", "2", "1"}}},
        {"users", 7, {{"", "0", "0"}}},     // deleted
        {"users", 2505, {{"", "0", "0"}}},  // no accounting id
        {"users", 2600, {{"", "0", "0"}}},  // no customer row
        {"invoices", 1, {{kQuoted, "2", "1"}}},
        {"invoices", 2, {{"B-2", "2", "1"}}},
        {"payment_transactions", 1, {{"P-1", "1", "1"}}},
        {"payment_transactions", 2, {{"P-2", "1", "1"}}},
    };
    for (const Expect& e : expects)
        EXPECT_EQ(record(e.table, e.id), e.row) << e.table << " " << e.id;
    // 2499 = the 2500 customers with an accounting id less deleted user 7.
    EXPECT_EQ(billing_->scalar("SELECT COUNT(*) FROM users WHERE ic_status=2"), "2499");

    // 2500 customer rows with an id: pages of 1000, 1000 and 500, then an empty page.
    EXPECT_EQ(count_lines(r.log, "SELECT wyn5_id,ic_id,id FROM customers WHERE ic_id<>''"), 4);
    // Each later page starts after the last id of the one before: 1000, 2000, 2500. The payments
    // page after id 0 is the empty one that follows the first page, which holds ids -1 and 0.
    for (const char* page : {"customers WHERE ic_id<>'' ORDER BY id LIMIT 1000",
                             "customers WHERE ic_id<>'' AND id>'1000' ORDER BY id LIMIT 1000",
                             "customers WHERE ic_id<>'' AND id>'2000' ORDER BY id LIMIT 1000",
                             "customers WHERE ic_id<>'' AND id>'2500' ORDER BY id LIMIT 1000",
                             "payments WHERE ic_id<>'' AND id>'0' ORDER BY id LIMIT 1000"})
        EXPECT_EQ(count_lines(r.log, page), 1) << page;
    // Two selects of payments: the first page, without an id bound, and the empty page after id 0.
    EXPECT_EQ(count_lines(r.log, "FROM payments WHERE"), 2);

    size_t customers = r.log.find("ConvertCustomers: started..");
    size_t customers_done = r.log.find("ConvertCustomers: All customers converted");
    size_t bills = r.log.find("ConvertBills: started..");
    size_t bills_done = r.log.find("ConvertBills: All bills converted");
    size_t payments = r.log.find("ConvertPayments: started..");
    size_t payments_done = r.log.find("ConvertPayments: All payments converted");
    // The other positions are only compared, so a missing line among them shows as npos and fails
    // the order checks that follow.
    ASSERT_NE(payments_done, std::string::npos) << r.log;
    EXPECT_LT(r.log.find("main: Initializing DB connection to the WYN database"),
              r.log.find("main: Initializing DB connection to the IC integration system database"));
    EXPECT_LT(customers, customers_done);
    EXPECT_LT(customers_done, bills);
    EXPECT_LT(bills, bills_done);
    EXPECT_LT(bills_done, payments);
    EXPECT_LT(payments, payments_done);
}

TEST_F(LedgerPortTest, StartLogsTheBillingConnectionThenItsConfigurationThenTheRegistry) {
    if (!billing_)
        return;
    ToolRun r = run({"-b"});
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    // The log's messages in order, the prefix and the time cut off.
    std::vector<std::string> messages;
    // Splits the log on newlines and drops each line's first 25 characters. Lines of 25 characters
    // or fewer, and text after the last newline, are skipped.
    for (size_t at = 0, end; (end = r.log.find('\n', at)) != std::string::npos; at = end + 1) {
        if (end - at > 25)
            messages.push_back(r.log.substr(at + 25, end - at - 25));
    }
    // The attached log file's own line opens it; the billing connection's line comes next.
    ASSERT_GE(messages.size(), 2u) << r.log;
    // rfind from position 0 returns 0 only when the message starts with that text.
    EXPECT_EQ(messages[0].rfind("WYN5 Logger: New `?Debug : ' stream: ", 0), 0u) << r.log;
    EXPECT_EQ(messages[1], "main: Initializing DB connection to the WYN database") << r.log;
    const std::string order[] = {
        "main: Initializing DB connection to the WYN database",
        "WYN5 Config: Processing config file: " + billing_->config(),
        "Rehash: Rehash manager started",
        "ModMap: Sub-Module 'rehash' inserted...",
        "ModMap: Sub-Module 'config' inserted...",
        "main: Initializing DB connection to the IC integration system database",
    };
    // Each search starts where the last one matched, so the messages must appear in this order,
    // though others may come between them.
    auto at = messages.begin();
    for (const std::string& message : order) {
        at = std::find(at, messages.end(), message);
        ASSERT_NE(at, messages.end()) << message << "\n" << r.log;
    }
}

TEST_F(LedgerPortTest, SelectedConversionsRunInFixedOrder) {
    if (!billing_)
        return;
    // Payments are asked for before customers, but customers still run first, and the bills are
    // left alone.
    ToolRun r = run({"-p", "-s"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.log.find("ConvertCustomers: started.."), r.log.find("ConvertPayments: started.."));
    EXPECT_EQ(r.log.find("ConvertBills"), std::string::npos);
    EXPECT_EQ(record("invoices", 1), Rows({{"", "0", "0"}}));
}

TEST_F(LedgerPortTest, FailedPageSelectSkipsItsDoneLineAndExitsOne) {
    if (!billing_)
        return;
    // With its source table gone, the bills select fails. The customers before it and the payments
    // after it are still converted, and the tool exits with 1.
    ic_->exec("DROP TABLE bills");
    ToolRun r = run({"-a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_lines(r.log, "All customers converted"), 1);
    EXPECT_EQ(count_lines(r.log, "All bills converted"), 0);
    EXPECT_EQ(count_lines(r.log, "All payments converted"), 1);
    EXPECT_EQ(count_lines(r.log, "main: 1 SQL statements failed during the run"), 1) << r.log;
    EXPECT_EQ(record("payment_transactions", 1), Rows({{"P-1", "1", "1"}}));
}

TEST_F(LedgerPortTest, PageWhoseLastIdDoesNotAdvanceStopsItsConversion) {
    if (!billing_)
        return;
    // Ids that do not read as ascending numbers: the page after "x2" (read as 0) would be the
    // same page again, for ever.
    ic_->exec(
        "ALTER TABLE bills MODIFY id VARCHAR(20) NOT NULL;"
        "INSERT INTO bills (id,wyn5_id,ic_id) VALUES ('x1',1,'B-x1'),('x2',2,'B-x2');");
    ToolRun r = run({"-b", "-p"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(
        count_lines(r.log, "ConvertBills: row id <x2> does not follow <0>, conversion stopped",
                    " ERROR : "),
        1)
        << r.log;
    // Two selects of bills: the first page, sorted as text and ending at x2, and the page after id
    // 0, which gives the same rows again and stops the conversion.
    EXPECT_EQ(count_lines(r.log, "FROM bills WHERE"), 2);
    EXPECT_EQ(count_lines(r.log, "All bills converted"), 0);
    EXPECT_EQ(count_lines(r.log, "All payments converted"), 1);
}

TEST_F(LedgerPortTest, ConnectionFailureReportsFailedAndExitsOne) {
    if (!billing_)
        return;
    struct Case {
        const char* name;
        bool billing_side;
    } const cases[] = {{"billing database", true}, {"integration database", false}};
    for (const Case& c : cases) {
        std::string bad = billing_->dir() + "/bad.cfg";
        // The failing side's own settings, with only the password changed. The other side keeps
        // the configuration that works.
        ConfigLines lines = c.billing_side ? billing_->db().config() : ic_->config();
        lines.set("database_password", "wrong");
        lines.write(bad);
        std::vector<std::string> args{"-c", c.billing_side ? ic_config_ : bad, "-u",
                                      c.billing_side ? bad : billing_->config(), "-a"};
        ToolRun r = run_tool("ledgerport", args, billing_->dir());
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "Failed. See " + billing_->dir() + "/tool.log for details\n") << c.name;
        // No conversion starts after either connection fails.
        EXPECT_EQ(r.log.find("started.."), std::string::npos) << c.name;
    }
}

TEST(LedgerPortUsage, WithoutConversionFlagPrintsUsageAndAttachesNoLog) {
    ScratchDir dir("ledgerport_usage");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-h", "-a"}}) {
        ToolRun run = run_tool("ledgerport", args, dir.path(), "");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out,
                  "WYN5 Billing System 1C integration system database conversion tool\n\n"
                  "Usage:\n"
                  "  -c     [Path to ledgerport config file, default ./ledgerport.cfg]\n"
                  "  -u     [Path to WYN5 config file, default /kalvo/wyn5/wyn5.cfg]\n"
                  "  -l     [Path to log file, default ./ledgerport.log]\n"
                  "  -s     [Convert customers information, default none]\n"
                  "  -b     [Convert bills (invoices) information, default none]\n"
                  "  -p     [Convert payments information, default none]\n"
                  "  -a     [Convert customers, payments and bills information]\n"
                  "  -h     [Show usage information]\n");
        // access fails when the file is missing, so no log file was made in the working directory.
        EXPECT_NE(access(dir.file("ledgerport.log").c_str(), F_OK), 0);
    }
}

}  // namespace
}  // namespace testing
}  // namespace WYN
