// SQL classes and connection holders over the registry's pool, against the real servers: a job
// class on the urgent connection, the borrowing holders, and the failures without pool or
// connection.
#include "dbaccess/dba_holders.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <type_traits>

#include "dbaccess/dba_class.h"
#include "dbaccess/dba_cman.h"
#include "dbaccess/testing/test_db.h"
#include "framework/log_capture.h"
#include "framework/mod_map.h"

namespace WYN {
namespace {

using testing::ConfigLines;
using testing::ScratchDatabase;
using testing::Server;

// These fail to compile if copying is allowed again; a copy's destructor would return the same
// connection a second time.
static_assert(!std::is_copy_constructible<DBAUrgent>::value, "gives back twice");
static_assert(!std::is_copy_constructible<DBACoreTrans>::value, "gives back twice");
static_assert(!std::is_copy_constructible<DBASimple>::value, "gives back twice");
static_assert(!std::is_copy_assignable<DBAUrgent>::value, "gives back twice");

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// How the maintenance tools' jobs are built: SQL on the urgent connection.
class Job : public DBAClass, public DBAUrgent {
  public:
    // The override makes DBAClass's statements run on the urgent connection that the DBAUrgent
    // base took when it was built.
    DBACtx* get_ctx() override { return DBAUrgent::get_ctx(); }
};

// The registry's pool slot, set for one test.  The first pool inserted into the registry keeps
// its key "dba:ctx"; later ones only take the slot, so their init runs here.
void install_pool(DBACMan* pool) {
    // Runs once per process. Database type "none" means this permanent first pool connects to
    // nothing, and it is never deleted.
    static DBACMan* keeper = [] {
        testing::install_config({{"database_type", "none"}});
        DBACMan* first = new DBACMan;
        ModMap::instance()->set_dbacman(first);
        return first;
    }();
    (void)keeper;
    // A null pool clears the slot, so holders built afterwards find no pool.
    ModMap::instance()->set_dbacman(pool);
}

class HolderTest : public ::testing::TestWithParam<Server> {
  protected:
    void SetUp() override {
        // When require_server reports the server unavailable, SetUp stops before it makes a
        // database or a pool.
        if (!testing::require_server(GetParam()))
            return;
        db_.reset(new ScratchDatabase(GetParam(), testing::current_test_hint()));
        db_->exec("CREATE TABLE items (v TEXT)");
        open_pool({});
    }
    void TearDown() override {
        // The slot is cleared before the pool is destroyed, so the registry never points at a
        // freed pool.
        install_pool(nullptr);
        pool_.reset();
    }

    void open_pool(ConfigLines overrides) {
        install_pool(nullptr);
        pool_.reset();
        // With dbcount 4, the borrowing test expects 3 user and 4 system connections free when
        // none is held.
        overrides.set("database_reconnect_sleep", "0");
        overrides.set("dbcount", "4");
        testing::install_config(db_->config(testing::Transport::socket, overrides));
        pool_.reset(new DBACMan);
        // init_contexts must return 0, and the pool is initialised before it goes into the
        // registry.
        ASSERT_EQ(0, DBACMan::init_contexts(pool_.get(), ModMap::instance()));
        install_pool(pool_.get());
    }

    int urgent_references() {
        // add_ref returns the new count, so taking away the one just added and releasing it reads
        // the count without changing it. With only the pool's reference, add_ref gives 2 and this
        // returns 1.
        int count = pool_->urgent_ctx()->add_ref() - 1;
        pool_->urgent_ctx()->unref();
        return count;
    }

    // The session is ended from a separate admin connection, using this connection's server-side
    // id: CONNECTION_ID on MySQL, pg_backend_pid on PostgreSQL.
    void kill_session(DBACtx* ctx) {
        DBAResult result;
        bool my = GetParam() == Server::mysql;
        ASSERT_EQ(
            0, ctx->select_rows(my ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()", result));
        testing::AdminConnection admin(GetParam());
        std::string id = result.rows.at(0).at(0);
        if (my)
            admin.exec("KILL " + id);
        else
            admin.query("SELECT pg_terminate_backend(" + id + ")");
    }

    std::unique_ptr<ScratchDatabase> db_;
    std::unique_ptr<DBACMan> pool_;
};

TEST_P(HolderTest, JobRunsItsSqlOnTheSharedUrgentConnection) {
    // The baseline of 1 is the pool's own reference; each live Job adds one, so two Jobs give 3.
    EXPECT_EQ(1, urgent_references());
    {
        Job job;
        Job other;
        EXPECT_EQ(pool_->urgent_ctx(), job.get_ctx());
        EXPECT_EQ(job.get_ctx(), other.get_ctx());
        EXPECT_EQ(3, urgent_references());

        DBAResult result;
        job.begin();
        EXPECT_TRUE(job.in_transaction());
        EXPECT_EQ(0, job.exec("INSERT INTO items VALUES ('one')", result));
        EXPECT_EQ(1, result.affected_rows);
        job.commit();
        EXPECT_FALSE(job.in_transaction());
        EXPECT_EQ(0, other.select("SELECT v FROM items", result));
        EXPECT_EQ((std::vector<DBARow>{{"one"}}), result.rows);
        // A failed statement returns -1 through exec instead of throwing.
        EXPECT_EQ(-1, job.exec("INSERT INTO no_such_table VALUES (1)", result));

        LogCapture log;
        { Job short_lived; }
        EXPECT_TRUE(contains(log.text(), "DBA:Ctx: Pushing back urgent DB context"));
        EXPECT_EQ(3, urgent_references());

        job.begin();
        EXPECT_EQ(0, job.exec("INSERT INTO items VALUES ('lost')", result));
        // Killing the session between the insert and the commit makes the commit throw while a
        // transaction is still reported. The 'lost' row is never committed, so only 'one' is
        // counted at the end.
        kill_session(job.get_ctx());
        EXPECT_THROW(job.commit(), DBAError);
        EXPECT_TRUE(job.in_transaction());
        if (GetParam() == Server::mysql) {
            job.rollback();  // reconnects
            EXPECT_FALSE(job.in_transaction());
        } else {
            EXPECT_THROW(job.rollback(), DBAError);  // PostgreSQL never reconnects
        }
    }
    // Both Jobs are gone, so only the pool's reference remains.
    EXPECT_EQ(1, urgent_references());
    EXPECT_EQ("1", db_->scalar("SELECT COUNT(*) FROM items"));
}

TEST_P(HolderTest, BorrowingHoldersGiveTheirConnectionBack) {
    {
        DBASimple simple;
        // Holding one user connection leaves 2 of 3 free, and holding one system connection leaves
        // 3 of 4, so the two kinds are counted separately.
        EXPECT_EQ(2u, pool_->free_count(false));
        DBACoreTrans core;
        EXPECT_EQ(3u, pool_->free_count(true));
        EXPECT_NE(simple.get_ctx(), core.get_ctx());
        // Both children share a parent's connection and change no free count.
        DBAChild child(simple);
        EXPECT_EQ(simple.get_ctx(), child.get_ctx());
        DBAChild direct(core.get_ctx());
        EXPECT_EQ(core.get_ctx(), direct.get_ctx());
        DBAResult result;
        // Leaves a transaction open on the user connection when it is given back.
        EXPECT_EQ(0, simple.get_ctx()->exec_sql("BEGIN", result));
    }
    // Only simple and core return connections; the children return none, so the counts are back to
    // 3 and 4.
    EXPECT_EQ(3u, pool_->free_count(false));
    EXPECT_EQ(4u, pool_->free_count(true));
    // All three user connections are taken, so the one given back after BEGIN is surely among
    // them. Only the third one's transaction state is checked.
    DBASimple again;  // the one given back in a transaction was rolled back
    DBASimple second;
    DBASimple third;
    EXPECT_FALSE(third.get_ctx()->in_transaction());
}

TEST_P(HolderTest, HoldersNeedAPoolAndItsUrgentConnection) {
    const std::vector<std::pair<const char*, std::function<void()>>> holders = {
        {"DBAUrgent", [] { DBAUrgent holder; }},
        {"DBACoreTrans", [] { DBACoreTrans holder; }},
        {"DBASimple", [] { DBASimple holder; }},
        {"Job", [] { Job job; }},
    };
    // With the slot cleared, every holder kind fails in pool_or_throw with the same message and
    // CRIT log line, Job through its DBAUrgent base.
    install_pool(nullptr);
    for (const auto& holder : holders) {
        SCOPED_TRACE(holder.first);
        LogCapture log;
        try {
            holder.second();
            ADD_FAILURE() << "built without a pool";
        } catch (const DBASQLError& error) {
            EXPECT_EQ("Unable to get DB context", error.message());
        }
        EXPECT_TRUE(contains(log.text(), "*CRIT  : "));
        EXPECT_TRUE(contains(log.text(), "DBC: Unable to build DB connection"));
    }

    // Here the pool is installed, so the failure comes from the pool itself, with a message of its
    // own, and not from pool_or_throw.
    open_pool({{"database_type", "postgresql"}});
    try {
        Job job;
        ADD_FAILURE() << "built without an urgent connection";
    } catch (const DBASQLError& error) {
        EXPECT_EQ("Unable to get marked DB context", error.message());
    }
}

TEST_P(HolderTest, HolderDestroyedWithoutAPoolReleasesItsReference) {
    auto job = std::unique_ptr<Job>(new Job);
    // The Job's reference raises the count to 2. With the slot cleared, its destructor cannot give
    // it back to the pool, so it logs and unrefs, bringing the count back to 1.
    EXPECT_EQ(2, urgent_references());
    install_pool(nullptr);
    LogCapture log;
    job.reset();
    EXPECT_TRUE(contains(log.text(), "DBC: Unable to release DB connection"));
    EXPECT_EQ(1, urgent_references());
}

TEST(HolderWithoutConnectionTest, ChildAndEmptyHolderRefuse) {
    // This test needs no server: a default holder holds null.
    DBACtxHolder empty;
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"child of an empty holder", [&] { DBAChild child(empty); }},
        {"child of no connection", [] { DBAChild child(static_cast<DBACtx*>(nullptr)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        LogCapture log;
        try {
            c.second();
            ADD_FAILURE() << "built";
        } catch (const DBASQLError& error) {
            EXPECT_EQ("Unable to get DB context", error.message());
        }
        EXPECT_TRUE(contains(log.text(), "DBC: Unable to build DB without context"));
    }
    // get_ctx on an empty holder throws instead of returning null.
    try {
        empty.get_ctx();
        ADD_FAILURE() << "gave a connection";
    } catch (const DBASQLError& error) {
        EXPECT_EQ("No DB context found", error.message());
    }
}

// Each server test runs once per server, named after that server's type.
INSTANTIATE_TEST_SUITE_P(Servers, HolderTest, ::testing::Values(Server::mysql, Server::postgres),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(testing::server_type(info.param));
                         });

}  // namespace
}  // namespace WYN
