// filterconv run as a process against scratch billing databases on both servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/tool_process.h"

namespace WYN {
namespace testing {
namespace {

// An old rule row (NULL for a rule text is written as nullptr) and the new rows it must give,
// each as flags, events, router_id, tariff_id, group_id, user_id, rule, is_deleted, comment.
struct RuleCase {
    // Each old row is inserted under its own id, and new_rows finds the rows made from it by the
    // id at the end of their comment. The name is printed when a check fails.
    const char* name;
    int id, is_for_all, uid, group_id, tariff_id;
    const char *rule_on, *rule_off, *rule_block;
    int router_id, and_logic, add_user, edit_user, del_user, is_deleted;
    // Rows are listed in the order new_rows returns them, by new id: on text, then off text, then
    // block text. A row that is already deleted, or has no text, gives none.
    Rows expect;
    int marked;  // is_deleted of the old row afterwards
};

// The comment of a new row made from an on or off text; comments end in "old id N" or "Old id N",
// so both forms match new_rows' LIKE '%d N'.
std::string on_comment(int id) {
    return "rule converted from old format by filterconv tool (old id " + std::to_string(id);
}
std::string block_comment(int id) {
    return "Rule converted from old format by filterconv tool. Old id " + std::to_string(id);
}

// A rule text with single and double quotes, backslashes, a backslash before a quote and a %s. It
// checks that the text arrives unchanged in the new row, both through literal() here and through
// the tool's own statements.
const char kQuoted[] = "pipe 1 ip from any to ${ip} # it's \"user's\" \\ pipe \\' %s";

// Built once and shared by every test. Order matters:
// FailedInsertOfOneTextLeavesItsRowForTheNextRun takes element 1 as old row 2.
const std::vector<RuleCase>& rule_cases() {
    static const std::vector<RuleCase> cases = {
        {"rule_on only with every flag but edit_user",
         1,
         1,
         7,
         3,
         4,
         "add ${ip}",
         "",
         "",
         2,
         1,
         1,
         0,
         1,
         0,
         {{"3", "131393", "2", "4", "3", "7", "add ${ip}", "0", on_comment(1)}},
         1},
        {"all three rule texts",
         2,
         0,
         8,
         5,
         6,
         "on",
         "off",
         "block",
         9,
         0,
         0,
         1,
         0,
         0,
         {{"0", "131201", "9", "6", "5", "8", "on", "0", on_comment(2)},
          {"0", "262146", "9", "6", "5", "8", "off", "0", on_comment(2)},
          {"0", "32", "9", "6", "5", "8", "block", "0", block_comment(2)}},
         1},
        {"no rule text", 3, 1, 0, 0, 0, "", nullptr, "", 0, 1, 1, 1, 1, 0, {}, 0},
        {"SQL metacharacters in the rule text",
         4,
         0,
         1,
         1,
         1,
         nullptr,
         kQuoted,
         nullptr,
         1,
         1,
         0,
         0,
         0,
         0,
         {{"2", "262146", "1", "1", "1", "1", kQuoted, "0", on_comment(4)}},
         1},
        {"already deleted", 5, 0, 1, 1, 1, "x", "y", "z", 1, 0, 0, 0, 0, 1, {}, 1},
    };
    return cases;
}

// Run once per server. When require_server refuses the server, db_ stays empty and each test
// returns at once.
class FilterConvTest : public ::testing::TestWithParam<Server> {
  protected:
    void SetUp() override {
        if (!require_server(GetParam()))
            return;
        db_.reset(new BillingDb(GetParam(), current_test_hint()));
    }

    // Quotes a text as an SQL literal for the current server. nullptr gives NULL without quotes. A
    // single quote is doubled on both servers, and a backslash is doubled only for MySQL, so "it's
    // \" becomes 'it''s \\' there and 'it''s \' on PostgreSQL.
    std::string literal(const char* text) {
        if (!text)
            return "NULL";
        std::string out = "'";
        for (const char* p = text; *p; ++p) {
            if (*p == '\'')
                out += "''";
            else if (*p == '\\' && GetParam() == Server::mysql)
                out += "\\\\";
            else
                out += *p;
        }
        return out + "'";
    }

    // All cases go into one string of INSERT statements, run by a single exec.
    void load_cases() {
        std::string sql;
        for (const RuleCase& c : rule_cases()) {
            sql +=
                "INSERT INTO firewall_rules (id,is_for_all,uid,group_id,tariff_id,rule_on,"
                "rule_off,rule_block,router_id,and_logic,add_user,edit_user,del_user,"
                "is_deleted) VALUES (" +
                std::to_string(c.id) + "," + std::to_string(c.is_for_all) + "," +
                std::to_string(c.uid) + "," + std::to_string(c.group_id) + "," +
                std::to_string(c.tariff_id) + "," + literal(c.rule_on) + "," + literal(c.rule_off) +
                "," + literal(c.rule_block) + "," + std::to_string(c.router_id) + "," +
                std::to_string(c.and_logic) + "," + std::to_string(c.add_user) + "," +
                std::to_string(c.edit_user) + "," + std::to_string(c.del_user) + "," +
                std::to_string(c.is_deleted) + ");";
        }
        db_->exec(sql);
    }

    // The new rows made from one old row, matched by the end of their comment. The row stored as
    // "earlier" never matches.
    Rows new_rows(int old_id) {
        return db_->query(
            "SELECT flags,events,router_id,tariff_id,group_id,user_id,rule,is_deleted,comment "
            "FROM firewall_rules_new WHERE comment LIKE '%d " +
            std::to_string(old_id) + "' ORDER BY id");
    }

    std::unique_ptr<BillingDb> db_;
};

TEST_P(FilterConvTest, ConvertsEveryRuleTextAndMarksConvertedRows) {
    if (!db_)
        return;
    load_cases();
    // A row converted earlier, stored with its id (the PostgreSQL sequence has not moved).
    db_->exec("INSERT INTO firewall_rules_new (id,rule,comment) VALUES (41,'earlier','earlier')");
    ToolRun run = run_tool("filterconv", {"-f", "-c", db_->config()}, db_->dir());
    ASSERT_EQ(run.status, 0) << run.err << run.log;
    EXPECT_EQ(run.out,
              "WYN5 Billing System firewall rules conversion tool\n"
              "Processing.. See " +
                  db_->dir() +
                  "/tool.log for details\n"
                  "Done. Restart the wyn5_core process to apply changes!\n");
    // For each case: the new rows, the old row's final is_deleted, and one "converted" log line
    // unless the row was already deleted before the run.
    for (const RuleCase& c : rule_cases()) {
        EXPECT_EQ(new_rows(c.id), c.expect) << c.name;
        EXPECT_EQ(
            db_->scalar("SELECT is_deleted FROM firewall_rules WHERE id=" + std::to_string(c.id)),
            std::to_string(c.marked))
            << c.name;
        EXPECT_EQ(count_lines(run.log, "FilterConv: rule " + std::to_string(c.id) + " converted"),
                  c.is_deleted ? 0 : 1)
            << c.name;
    }
    // New rows are numbered after the existing one.
    EXPECT_EQ(db_->query("SELECT MIN(id),COUNT(*) FROM firewall_rules_new WHERE id<>41"),
              Rows({{"42", "5"}}));
    EXPECT_EQ(db_->scalar("SELECT rule FROM firewall_rules_new WHERE id=41"), "earlier");
    // Three texts: the old row is marked once for each.
    EXPECT_EQ(count_lines(run.log, "UPDATE firewall_rules SET is_deleted='1' WHERE id='2'"), 3);

    // A second run finds only the rows left unmarked.
    std::string before = db_->scalar("SELECT COUNT(*) FROM firewall_rules_new");
    ASSERT_EQ(before, "6");
    ToolRun again = run_tool("filterconv", {"-f", "-c", db_->config()}, db_->dir(), "again.log");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM firewall_rules_new"), before);
    EXPECT_EQ(count_lines(again.log, "FilterConv: rule 3 converted"), 1);
    EXPECT_EQ(count_lines(again.log, "FilterConv: rule "), 1);
}

TEST_P(FilterConvTest, FailedInsertsLeaveOldRowsUnmarkedAndExitOne) {
    if (!db_)
        return;
    load_cases();
    // With the new table gone, every insert fails: one for row 1, three for row 2 and one for row
    // 4, five in all. So no old row is marked, and only row 5, deleted beforehand, has
    // is_deleted=1. The tool still prints its "Done." line but exits with 1.
    db_->exec("DROP TABLE firewall_rules_new");
    ToolRun run = run_tool("filterconv", {"-f", "-c", db_->config()}, db_->dir());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("Done. Restart the wyn5_core process to apply changes!\n"),
              std::string::npos);
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM firewall_rules WHERE is_deleted=1"), "1");
    EXPECT_EQ(count_lines(run.log, "the rule stays unconverted"), 5);
    EXPECT_EQ(
        count_lines(run.log, "FilterConv: 5 SQL statements failed during the run", " ERROR : "), 1)
        << run.log;
}

TEST_P(FilterConvTest, FailedInsertOfOneTextLeavesItsRowForTheNextRun) {
    if (!db_)
        return;
    load_cases();
    // The new table refuses a second "off": of row 2 only the off text fails.
    db_->exec(GetParam() == Server::mysql
                  ? "CREATE UNIQUE INDEX rule_once ON firewall_rules_new (rule(64))"
                  : "CREATE UNIQUE INDEX rule_once ON firewall_rules_new (rule)");
    // Row 41 already holds "off", so only row 2's off text breaks the index. Row 2 keeps
    // is_deleted 0 and no UPDATE for it is logged, while row 1 is still marked.
    db_->exec("INSERT INTO firewall_rules_new (id,rule,comment) VALUES (41,'off','earlier')");
    ToolRun run = run_tool("filterconv", {"-f", "-c", db_->config()}, db_->dir());
    EXPECT_EQ(run.status, 1) << run.err;
    const Rows& all = rule_cases()[1].expect;  // on, off, block of row 2
    EXPECT_EQ(new_rows(2), Rows({all[0], all[2]}));
    EXPECT_EQ(db_->scalar("SELECT is_deleted FROM firewall_rules WHERE id=2"), "0");
    EXPECT_EQ(count_lines(run.log, "UPDATE firewall_rules SET is_deleted='1' WHERE id='2'"), 0);
    EXPECT_EQ(db_->scalar("SELECT is_deleted FROM firewall_rules WHERE id=1"), "1");
    EXPECT_EQ(count_lines(run.log, "FilterConv: 1 SQL statements failed during the run"), 1)
        << run.log;

    // Once the new table takes it, a later run converts the row again, all three texts.
    db_->exec("DROP INDEX rule_once" +
              std::string(GetParam() == Server::mysql ? " ON firewall_rules_new" : ""));
    ToolRun again = run_tool("filterconv", {"-f", "-c", db_->config()}, db_->dir(), "again.log");
    EXPECT_EQ(again.status, 0) << again.log;
    // The first run's on and block rows stay, and the second run adds all three texts of row 2
    // again. Row 1, marked in the first run, is not converted again.
    EXPECT_EQ(new_rows(2), Rows({all[0], all[2], all[0], all[1], all[2]}));
    EXPECT_EQ(db_->scalar("SELECT is_deleted FROM firewall_rules WHERE id=2"), "1");
    EXPECT_EQ(count_lines(again.log, "FilterConv: rule 1 converted"), 0);
}

TEST_P(FilterConvTest, WrongPasswordReportsFailedAndExitsOne) {
    if (!db_)
        return;
    // The same configuration but for the password, so the connection fails before any conversion.
    std::string config = db_->write_config("bad.cfg", ConfigLines{{"database_password", "x"}});
    ToolRun run = run_tool("filterconv", {"-f", "-c", config}, db_->dir());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed. See " + db_->dir() + "/tool.log for details\n");
    EXPECT_EQ(run.out.find("Done."), std::string::npos);
}

// The third argument names each instantiation after its server.
INSTANTIATE_TEST_SUITE_P(Servers, FilterConvTest,
                         ::testing::Values(Server::mysql, Server::postgres),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(server_type(info.param));
                         });

// Without -f, and with -h, the tool prints usage and exits 0. The empty log name is passed for
// these runs.
TEST(FilterConvUsage, WithoutConvertFlagPrintsUsage) {
    ScratchDir dir("filterconv_usage");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-h"}}) {
        ToolRun run = run_tool("filterconv", args, dir.path(), "");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out,
                  "WYN5 Billing System firewall rules conversion tool\n\n"
                  "Usage:\n"
                  "  -f     [Process fwrules conversion, if not set - show usage info]\n"
                  "  -c     [Path to WYN5 config file, default /kalvo/wyn5/wyn5.cfg]\n"
                  "  -l     [Path to log file, default ./filterconv.log]\n"
                  "  -h     [Show usage information]\n");
    }
}

}  // namespace
}  // namespace testing
}  // namespace WYN
