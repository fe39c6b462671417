// slinkaudit's check and repair of the periodic service links.
#include "tools/slinkaudit/slinkaudit_job.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dbaccess/dba_ctx.h"
#include "framework/logger.h"

namespace WYN {

namespace {

const char kModule[] = "SlinkAudit";

// A missing column reads as 0, and so does non-numeric text.
int column_int(const DBARow& row, size_t i) {
    return i < row.size() ? std::atoi(row[i].c_str()) : 0;
}

// Writes a 64-bit value as decimal text for the SQL literals.
std::string num(int64_t value) {
    return std::to_string(value);
}

}  // namespace

int SlinkAudit::run(bool recalc_abon, bool recalc_prepaid) {
    DBAResult periods;
    // A failed period select is counted, and the loop then walks whatever rows periods holds. An
    // unreachable server throws out of run.
    failures_.note(
        get_ctx(),
        get_ctx()->select_rows(
            "SELECT id,start_date,end_date FROM discount_periods WHERE is_expired='0'", periods));
    for (const DBARow& period : periods.rows) {
        int period_id = column_int(period, 0);
        int period_start = column_int(period, 1);
        int period_end = column_int(period, 2);
        DBAResult links;
        // Links are selected per period, only those not marked deleted. Each link is audited with
        // its period's bounds.
        failures_.note(
            get_ctx(),
            get_ctx()->select_rows(
                "SELECT id,start_date,unabon_period,unprepay_period FROM periodic_service_links "
                "WHERE discount_period_id='" +
                    num(period_id) + "' AND is_deleted='0'",
                links));
        for (const DBARow& link : links.rows)
            audit_link(period_id, period_start, period_end, link, recalc_abon, recalc_prepaid);
    }
    return failures_.failed();
}

void SlinkAudit::audit_link(int period_id, int period_start, int period_end, const DBARow& link,
                            bool recalc_abon, bool recalc_prepaid) {
    int link_id = column_int(link, 0);
    int link_start = column_int(link, 1);
    int stored_unabon = column_int(link, 2);
    int stored_unprepay = column_int(link, 3);

    DBAResult account;
    // The account is found by joining the link's service_links row with accounts.
    if (failures_.note(
            get_ctx(),
            get_ctx()->select_rows("SELECT account_id,block_recalc_abon,block_recalc_prepaid FROM "
                                   "service_links,accounts "
                                   "WHERE service_links.id='" +
                                       num(link_id) + "' AND service_links.account_id=accounts.id",
                                   account)) < 0) {
        log_named(nullptr, L_ERROR, kModule,
                  "account select failed for slink <%d>, slink left unchanged", link_id);
        return;
    }
    // When no account or more than one comes back, the link is left unchanged. This is logged but
    // not counted as a failure.
    if (account.rows.size() != 1) {
        log_named(nullptr, L_ERROR, kModule, "brocken periodic slink <%d>", link_id);
        return;
    }
    int account_id = column_int(account.rows[0], 0);
    // The two block_recalc columns are only logged here. What gets recomputed follows the
    // recalc_abon and recalc_prepaid arguments.
    log_named(nullptr, L_DEBUG, kModule, "slink_id <%d> use_unabon <%d> use_unprepay <%d>", link_id,
              column_int(account.rows[0], 1), column_int(account.rows[0], 2));

    // Sums run in 64 bits: many long blocks must not overflow them.
    bool link_in_period = period_start <= link_start && link_start <= period_end;
    // This is the time from the period's start to the link's start, when the link starts inside
    // the period. For example, period 1000..5000 and a link starting at 1800 give 800.
    int64_t recalc_unabon = recalc_abon && link_in_period ? int64_t(link_start) - period_start : 0;
    int64_t recalc_unprepay =
        recalc_prepaid && link_in_period ? int64_t(link_start) - period_start : 0;
    int64_t block_unabon = 0;
    int64_t block_unprepay = 0;

    // Every deleted block that overlaps the period, also one that spans all of it.
    DBAResult blocks;
    // The select's bounds also keep blocks that only touch the period. A block expiring exactly at
    // period_start comes back with zero overlap.
    if (failures_.note(
            get_ctx(),
            get_ctx()->select_rows(
                "SELECT start_date,expire_date,unabon,unprepay FROM blocks_info WHERE "
                "account_id='" +
                    num(account_id) + "' AND is_deleted='1' AND start_date <= '" + num(period_end) +
                    "' AND expire_date >= '" + num(period_start) + "' ORDER BY id",
                blocks)) < 0) {
        log_named(nullptr, L_ERROR, kModule,
                  "block select failed for slink <%d> account_id <%d>, slink left unchanged",
                  link_id, account_id);
        return;
    }
    for (const DBARow& block : blocks.rows) {
        // Each block is clipped to the period. For example, block 500..1500 in period 1000..5000
        // gives 1000..1500, so delta is 500.
        int64_t overlap_start = std::max(column_int(block, 0), period_start);
        int64_t overlap_end = std::min(column_int(block, 1), period_end);
        int64_t delta = overlap_end - overlap_start;
        // A zero or negative overlap adds nothing to either sum.
        if (delta <= 0) {
            log_named(nullptr, L_DEBUG, kModule, "Hm.. un_delta is <%lld>, skipping",
                      static_cast<long long>(delta));
            continue;
        }
        // Each block adds its overlap to the unabon sum, the unprepay sum or both, according to
        // its own flags.
        if (column_int(block, 2) != 0)
            block_unabon += delta;
        if (column_int(block, 3) != 0)
            block_unprepay += delta;
        // Blocked time before the link existed is not part of its recalculated share.
        if ((recalc_abon || recalc_prepaid) && link_start > overlap_start) {
            // Continuing the example, link_start 1800 > 1000 gives pre = min(1500, 1800) - 1000 =
            // 500, so recalc_unabon goes from 800 to 300.
            int64_t pre = std::min<int64_t>(overlap_end, link_start) - overlap_start;
            if (recalc_abon)
                recalc_unabon -= pre;
            if (recalc_prepaid)
                recalc_unprepay -= pre;
        }
    }
    log_named(nullptr, L_DEBUG, kModule, "calculated block_unabon <%lld> recalc_unabon <%lld>",
              static_cast<long long>(block_unabon), static_cast<long long>(recalc_unabon));
    log_named(nullptr, L_DEBUG, kModule, "calculated block_unprepay <%lld> recalc_unprepay <%lld>",
              static_cast<long long>(block_unprepay), static_cast<long long>(recalc_unprepay));

    // The recalculated share is added only when its option is on. With neither option, the new
    // values are the block sums alone.
    int64_t new_unabon = block_unabon + (recalc_abon ? recalc_unabon : 0);
    int64_t new_unprepay = block_unprepay + (recalc_prepaid ? recalc_unprepay : 0);
    // Overlapping blocks before a link's creation can take more than the link's share.
    if (new_unabon < 0) {
        // A negative result is written as 0, with a warning that shows the value it came out as.
        log_named(nullptr, L_WARN, kModule,
                  "unabon_period for slink_id <%d> came out as <%lld>, written as 0", link_id,
                  static_cast<long long>(new_unabon));
        new_unabon = 0;
    }
    if (new_unprepay < 0) {
        log_named(nullptr, L_WARN, kModule,
                  "unprepay_period for slink_id <%d> came out as <%lld>, written as 0", link_id,
                  static_cast<long long>(new_unprepay));
        new_unprepay = 0;
    }

    // Both change lines are logged for every link that reaches this point, even when the value is
    // unchanged.
    log_named(nullptr, L_INFO, "SlinkAuidt",
              "changed unabon_period for slink_id <%d> account_id <%d> disc_per_id <%d> from "
              "<%d> to <%lld>",
              link_id, account_id, period_id, stored_unabon, static_cast<long long>(new_unabon));
    log_named(nullptr, L_INFO, "SlinkAuidt",
              "changed unprepay_period for slink_id <%d> account_id <%d> disc_per_id <%d> from "
              "<%d> to <%lld>",
              link_id, account_id, period_id, stored_unprepay,
              static_cast<long long>(new_unprepay));

    DBAResult update;
    // A failed update is logged and counted, and run goes on with the next link. An unreachable
    // server throws here instead.
    if (failures_.note(get_ctx(), get_ctx()->exec_sql(
                                      "UPDATE periodic_service_links SET unabon_period='" +
                                          num(new_unabon) + "',unprepay_period='" +
                                          num(new_unprepay) + "' WHERE id='" + num(link_id) + "'",
                                      update)) < 0)
        log_named(nullptr, L_ERROR, kModule, "update of slink <%d> failed", link_id);
}

}  // namespace WYN
