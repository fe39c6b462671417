// The connection pool against the real servers: how many connections the server sees, lending
// in turn, a borrower waiting for a return, the urgent connection standing in for an empty
// system store, and the rollback of a connection that comes back inside a transaction.
#include "dbaccess/dba_cman.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "dbaccess/testing/test_db.h"
#include "framework/log_capture.h"
#include "framework/mod_map.h"

namespace WYN {
namespace {

using testing::ConfigLines;
using testing::ScratchDatabase;
using testing::Server;

// Substring test used for the captured log text.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class PoolTest : public ::testing::TestWithParam<Server> {
  protected:
    // When require_server returns false, db_ is never set.
    void SetUp() override {
        if (!testing::require_server(GetParam()))
            return;
        db_.reset(new ScratchDatabase(GetParam(), testing::current_test_hint()));
    }

    // A pool opened by its init callback with the scratch database's configuration.
    std::unique_ptr<DBACMan> open_pool(ConfigLines overrides, int want_rc = 0) {
        overrides.set("database_reconnect_sleep", "0");
        testing::install_config(db_->config(testing::Transport::socket, overrides));
        std::unique_ptr<DBACMan> pool(new DBACMan);
        // EXPECT rather than ASSERT, so the pool is still returned for inspection when the init
        // code differs or is a failure code such as 22.
        EXPECT_EQ(want_rc, DBACMan::init_contexts(pool.get(), ModMap::instance()));
        return pool;
    }

    // Sessions on the scratch database, as the server counts them.
    int server_sessions() {
        testing::AdminConnection admin(GetParam());
        std::string name = db_->name();
        return std::stoi(admin.scalar(
            GetParam() == Server::mysql
                ? "SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" + name + "'"
                : "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '" + name + "'"));
    }

    std::unique_ptr<ScratchDatabase> db_;
};

// Traces through count_setting: "4","4" gives 3 stored user connections and 4 system ones; "3" is
// below 4 and "65" above 64, so each falls back to 8 (7 stored) or 4; "abc" and an empty dbcount
// also take the defaults 4 and 8.
TEST_P(PoolTest, OpensTheConfiguredNumberOfConnections) {
    struct Case {
        const char* dbcount;
        const char* dbcount_sys;
        size_t user;  // in the user store, besides the urgent one
        size_t system;
    } cases[] = {
        {"4", "4", 3, 4},
        {"3", "65", 7, 4},
        {"65", "abc", 7, 4},
        {"", "5", 7, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("dbcount '") + c.dbcount + "' dbcount_sys '" + c.dbcount_sys +
                     "'");
        LogCapture log;
        auto pool = open_pool({{"dbcount", c.dbcount}, {"dbcount_sys", c.dbcount_sys}});
        EXPECT_EQ(c.user, pool->free_count(false));
        EXPECT_EQ(c.system, pool->free_count(true));
        ASSERT_NE(nullptr, pool->urgent_ctx());
        EXPECT_TRUE(pool->urgent_ctx()->urgent());
        // The server sees the urgent connection plus both stores, e.g. 1 + 3 + 4 = 8 for the first
        // case.
        EXPECT_EQ(static_cast<int>(1 + c.user + c.system), server_sessions());
        // The log reports the dbcount figure, one more than the user store holds.
        EXPECT_TRUE(contains(log.text(), "DBA:Ctx: Creating " + std::to_string(c.user + 1) +
                                             " user DB connections"));
        pool.reset();
        // The server notices the closed sessions on its own time.
        for (int i = 0; i < 100 && server_sessions() != 0; ++i) usleep(50000);
        EXPECT_EQ(0, server_sessions());
    }
}

TEST_P(PoolTest, UnknownTypeOpensNoConnection) {
    // "MySQL" shows the type match is case-sensitive; empty and foreign types take the same
    // branch.
    for (const char* type : {"MySQL", "", "oracle"}) {
        SCOPED_TRACE(type);
        LogCapture log;
        auto pool = open_pool({{"database_type", type}});
        EXPECT_TRUE(contains(log.text(), std::string("*CRIT  : ")));
        EXPECT_TRUE(contains(log.text(), std::string("DBA:Ctx: Unknown DB type: ") + type + "\n"));
        // Init still returned 0 (the default want_rc), yet nothing was opened and no urgent
        // connection exists.
        EXPECT_EQ(0u, pool->free_count(false) + pool->free_count(true));
        EXPECT_EQ(0, server_sessions());
        try {
            pool->get_urgent_ctx();
            ADD_FAILURE() << "lent an urgent connection";
        } catch (const DBASQLError& error) {
            EXPECT_EQ("Unable to get marked DB context", error.message());
        }
    }
}

TEST_P(PoolTest, FailedConnectFailsTheInit) {
    LogCapture log;
    // The bad password makes a connection constructor throw DBAError, which init_contexts turns
    // into 22.
    auto pool = open_pool({{"database_password", "wrong"}}, 22);
    EXPECT_TRUE(contains(log.text(), "DBA:Ctx: Unable to init some contexts"));
}

// dbcount 4 stores three user connections; a is returned to the back, behind c, so the fourth
// borrow yields a again.
TEST_P(PoolTest, UserConnectionsAreLentInTurn) {
    auto pool = open_pool({{"dbcount", "4"}});
    DBACtx* a = pool->get_ctx(false);
    DBACtx* b = pool->get_ctx(false);
    pool->put_ctx(a, false);
    DBACtx* c = pool->get_ctx(false);
    DBACtx* again = pool->get_ctx(false);
    EXPECT_EQ((std::set<DBACtx*>{a, b, c}).size(), 3u);
    EXPECT_NE(pool->urgent_ctx(), c);
    EXPECT_EQ(a, again);  // A came back behind C
    for (DBACtx* ctx : {b, c, again}) pool->put_ctx(ctx, false);
    EXPECT_EQ(3u, pool->free_count(false));
}

// Three loans empty the store of three, so the fourth borrower blocks in pthread_cond_wait until
// lent[1] comes back and is the one it receives.
TEST_P(PoolTest, BorrowerWaitsUntilAConnectionComesBack) {
    auto pool = open_pool({{"dbcount", "4"}});
    DBACtx* lent[3];
    for (DBACtx*& ctx : lent) ctx = pool->get_ctx(false);
    std::atomic<DBACtx*> got{nullptr};
    std::thread borrower([&] { got = pool->get_ctx(false); });
    // A 100 ms pause gives the borrower time to reach the wait before the check.
    usleep(100000);
    EXPECT_EQ(nullptr, got.load());  // still waiting: the store is empty
    pool->put_ctx(lent[1], false);
    borrower.join();
    EXPECT_EQ(lent[1], got.load());
    for (DBACtx* ctx : {lent[0], lent[2], got.load()}) pool->put_ctx(ctx, false);
}

// Four loans empty the system store of four, so the fifth gets the urgent connection with one
// added reference.
TEST_P(PoolTest, EmptySystemStoreLendsTheUrgentConnection) {
    auto pool = open_pool({{"dbcount_sys", "4"}});
    DBACtx* urgent = pool->urgent_ctx();
    std::vector<DBACtx*> lent;
    for (int i = 0; i < 4; ++i) lent.push_back(pool->get_ctx(true));
    LogCapture log;
    DBACtx* fifth = pool->get_ctx(true);
    EXPECT_EQ(urgent, fifth);
    EXPECT_TRUE(contains(log.text(), "*ALERT : "));
    EXPECT_TRUE(contains(log.text(), "DBACtx system store is empty, returning urgent DBACtx."));
    // add_ref returns the new count: the pool's reference, the fifth loan's and this call's give
    // 3; after put_ctx drops the loan, the same probe gives 2.
    EXPECT_EQ(3, urgent->add_ref());  // the pool's, the loan's and this one
    urgent->unref();
    pool->put_ctx(fifth, true);
    EXPECT_EQ(0u, pool->free_count(true));  // not stored
    EXPECT_EQ(2, urgent->add_ref());
    urgent->unref();
    for (DBACtx* ctx : lent) pool->put_ctx(ctx, true);
    EXPECT_EQ(4u, pool->free_count(true));
}

// The BEGIN sent through exec_sql leaves the connection in a transaction, so put_ctx must roll it
// back and the inserted row must vanish.
TEST_P(PoolTest, ConnectionReturnedInATransactionIsRolledBack) {
    db_->exec("CREATE TABLE items (v TEXT)");
    auto pool = open_pool({{"dbcount", "4"}});
    DBACtx* ctx = pool->get_ctx(false);
    DBAResult result;
    ASSERT_EQ(0, ctx->exec_sql("BEGIN", result));
    ASSERT_EQ(0, ctx->exec_sql("INSERT INTO items VALUES ('open')", result));
    LogCapture log;
    pool->put_ctx(ctx, false);
    EXPECT_FALSE(ctx->in_transaction());
    EXPECT_TRUE(contains(log.text(), "DBACMan::put_ctx: transaction not finished, rollback it"));
    EXPECT_TRUE(contains(log.text(), "DB transaction rollback"));
    EXPECT_EQ("0", db_->scalar("SELECT COUNT(*) FROM items"));
}

// On PostgreSQL only: MariaDB's ROLLBACK reconnects, so it does not fail this way.
class PoolRollbackTest : public PoolTest {};

// Terminating the session's backend makes the rollback in put_ctx fail; forget_transaction clears
// the flag and the connection still returns, making three free again.
TEST_P(PoolRollbackTest, ConnectionWhoseRollbackFailsStillComesBack) {
    auto pool = open_pool({{"dbcount", "4"}});
    DBACtx* ctx = pool->get_ctx(false);
    DBAResult result;
    ASSERT_EQ(0, ctx->exec_sql("BEGIN", result));
    ASSERT_EQ(0, ctx->select_rows("SELECT pg_backend_pid()", result));
    testing::AdminConnection(GetParam())
        .query("SELECT pg_terminate_backend(" + result.rows.at(0).at(0) + ")");
    LogCapture log;
    pool->put_ctx(ctx, false);
    EXPECT_FALSE(ctx->in_transaction());
    EXPECT_EQ(3u, pool->free_count(false));
    EXPECT_TRUE(contains(log.text(), "DBACMan::put_ctx: rollback failed"));
}

// Each PoolTest case runs once per server, named by server_type.
INSTANTIATE_TEST_SUITE_P(Servers, PoolTest, ::testing::Values(Server::mysql, Server::postgres),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(testing::server_type(info.param));
                         });

// The rollback-failure case is instantiated for PostgreSQL alone.
INSTANTIATE_TEST_SUITE_P(Servers, PoolRollbackTest, ::testing::Values(Server::postgres),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(testing::server_type(info.param));
                         });

}  // namespace
}  // namespace WYN
