// filterconv's conversion of the firewall rules into their newer layout.
#include "tools/filterconv/filterconv_job.h"

#include <cstdlib>
#include <string>

#include "dbaccess/dba_ctx.h"
#include "framework/logger.h"

namespace WYN {

namespace {

// Module name under which the job's log lines appear.
const char kModule[] = "FilterConv";

// Columns of the old row, in select order.
enum Column {
    // Each value is the index of its column in the SELECT list of run, so this order must match
    // that list; kColumns is the count, 13.
    kId,
    kIsForAll,
    kUid,
    kGroupId,
    kTariffId,
    kRuleOn,
    kRuleOff,
    kRuleBlock,
    kRouterId,
    kAndLogic,
    kAddUser,
    kEditUser,
    kDelUser,
    kColumns
};

// Reads column i, or an empty string when the row is shorter. A missing rule column therefore
// counts as an empty rule text and is skipped.
std::string text(const DBARow& row, int i) {
    return size_t(i) < row.size() ? row[i] : std::string();
}

// A missing or non-numeric column reads as 0, which the flag tests in convert_row take as off.
int number(const DBARow& row, int i) {
    return std::atoi(text(row, i).c_str());
}

// Wraps a number as an SQL string literal, so 42 becomes '42'.
std::string quoted(int value) {
    return "'" + std::to_string(value) + "'";
}

}  // namespace

int FilterConv::run() {
    DBAResult old_rules;
    // The select's result goes through note, which throws when the server cannot be reached. Any
    // other failure is counted, and the loop then walks whatever rows old_rules holds.
    failures_.note(
        get_ctx(),
        select("SELECT id,is_for_all,uid,group_id,tariff_id,rule_on,rule_off,rule_block,router_id,"
               "and_logic,add_user,edit_user,del_user FROM firewall_rules WHERE is_deleted='0'",
               old_rules));
    for (const DBARow& row : old_rules.rows) convert_row(row);
    return failures_.failed();
}

void FilterConv::convert_row(const DBARow& row) {
    int id = number(row, kId);
    // is_for_all gives 1 and and_logic gives 2, so a row with both set gets flags 3.
    int flags = (number(row, kIsForAll) != 0 ? 1 : 0) + (number(row, kAndLogic) != 0 ? 2 : 0);
    // add_user, edit_user and del_user each add their own value to the base. For example, add_user
    // and del_user set give 131073 + 64 + 256 = 131393.
    int on_events = 131073 + (number(row, kAddUser) != 0 ? 64 : 0) +
                    (number(row, kEditUser) != 0 ? 128 : 0) +
                    (number(row, kDelUser) != 0 ? 256 : 0);
    // Each old rule column becomes its own new row, with its own events value and its own comment
    // prefix; the old id is appended to the prefix.
    struct RuleText {
        int column;
        int events;
        const char* comment;
    } const rule_texts[] = {
        {kRuleOn, on_events, "rule converted from old format by filterconv tool (old id "},
        {kRuleOff, 262146, "rule converted from old format by filterconv tool (old id "},
        {kRuleBlock, 32, "Rule converted from old format by filterconv tool. Old id "},
    };

    int inserted = 0;
    bool insert_failed = false;
    for (const RuleText& rule : rule_texts) {
        std::string rule_text = text(row, rule.column);
        // An empty rule text produces no new row.
        if (rule_text.empty())
            continue;
        std::string comment = rule.comment + std::to_string(id);
        // Both texts go through sql_text to become literal bodies. The other columns are built
        // from atoi results, so they hold only digits and a sign.
        std::string insert =
            "INSERT INTO firewall_rules_new (flags,events,router_id,tariff_id,group_id,user_id,"
            "rule,is_deleted,comment) VALUES (" +
            quoted(flags) + "," + quoted(rule.events) + "," + quoted(number(row, kRouterId)) + "," +
            quoted(number(row, kTariffId)) + "," + quoted(number(row, kGroupId)) + "," +
            quoted(number(row, kUid)) + ",'" + sql_text(get_ctx(), rule_text) + "','0','" +
            sql_text(get_ctx(), comment) + "')";
        DBAResult result;
        // A failed insert marks the row as unconverted, and the loop goes on with its other texts.
        // An unreachable server throws out of the whole run here.
        if (failures_.note(get_ctx(), exec(insert, result)) < 0) {
            insert_failed = true;
            log_named(nullptr, L_ERROR, kModule,
                      "unable to insert a rule text of rule %d, the rule stays unconverted", id);
            continue;
        }
        ++inserted;
    }
    // An old row is marked only when every one of its rule texts reached the new table.
    if (!insert_failed) {
        // The update runs once for each inserted text. A row with no non-empty texts leaves
        // inserted at 0, so it gets no update and stays unmarked.
        for (int i = 0; i < inserted; ++i) {
            DBAResult result;
            failures_.note(get_ctx(), exec("UPDATE firewall_rules SET is_deleted='1' WHERE id='" +
                                               std::to_string(id) + "'",
                                           result));
        }
    }
    // This line is logged for every row, including one whose insert failed.
    log_named(nullptr, L_INFO, kModule, "rule %d converted", id);
}

}  // namespace WYN
