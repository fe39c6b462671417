// PostgreSQL back end: connect, statements, rows, insert-id emulation, failed-transaction
// recovery, escaping.
#include "dbaccess/dba_ctx_pgsql.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "dbaccess/dba_config.h"
#include "framework/logger.h"
#include "framework/mod_map.h"
#include "framework/wyn_config.h"

namespace WYN {

namespace {

// The rows of a query result, read in place; the result is freed with the last reader.
class ResultRows : public DBARowSource {
  public:
    // Takes ownership of rows; the counts are read once here, and copying is deleted so PQclear
    // runs once per result.
    explicit ResultRows(PGresult* rows)
        : rows_(rows), count_(PQntuples(rows)), columns_(PQnfields(rows)) {}
    ~ResultRows() override { PQclear(rows_); }
    ResultRows(const ResultRows&) = delete;
    ResultRows& operator=(const ResultRows&) = delete;
    size_t row_count() const override { return static_cast<size_t>(count_); }
    size_t column_count(size_t) const override { return static_cast<size_t>(columns_); }
    // NULL reads as the empty string.
    std::string_view value(size_t row, size_t column) const override {
        // row and column are narrowed to int unchecked: they must stay below row_count and
        // column_count.
        return PQgetvalue(rows_, static_cast<int>(row), static_cast<int>(column));
    }

  private:
    PGresult* rows_;
    int count_;
    int columns_;
};

// Insert-id state shared by every PostgreSQL connection of the process.
struct IdState {
    // Guards cache and the table_locks map, not the table mutexes themselves.
    Mutex id_lock;
    // Per table the id of the row inserted before the current one; -1: not emulated.
    std::map<std::string, int64_t> cache{{"system_accounts", -1}, {"card_pool_info", -1}};
    // Each mutex lives on the heap, so the pointer lock_table hands out stays valid while it is
    // locked outside id_lock.
    std::map<std::string, std::unique_ptr<Mutex>> table_locks;
};

// Allocated on first call and never freed, so it outlives static destruction.
IdState& id_state() {
    static IdState* state = new IdState;
    return *state;
}

// The table an "INSERT INTO " statement names, or "".
std::string insert_table(const std::string& statement) {
    // Matching is case-insensitive and only blanks may follow the head: "insert into  accounts(id)
    // ..." gives "accounts", "INSERT INTO\taccounts" gives "", and a statement no longer than the
    // head gives "".
    static const char kHead[] = "INSERT INTO ";
    const size_t head = sizeof(kHead) - 1;
    if (statement.size() <= head)
        return "";
    for (size_t i = 0; i < head; ++i)
        if (std::toupper(static_cast<unsigned char>(statement[i])) != kHead[i])
            return "";
    size_t start = head;
    while (start < statement.size() && statement[start] == ' ') ++start;
    size_t end = start;
    while (end < statement.size() && end - start < 253 && statement[end] != '\0' &&
           statement[end] != ' ' && statement[end] != '(')
        ++end;
    return statement.substr(start, end - start);
}

// Only a plain identifier may go into the emulation's own statements.
bool plain_identifier(const std::string& name) {
    // Names go unquoted into the emulation's statements; 63 is PostgreSQL's identifier length
    // limit. "public.t" or a quoted name is rejected, so such inserts are not emulated.
    if (name.empty() || name.size() > 63)
        return false;
    if (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_')
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

// Keeps the low 32 bits of the number: "4294967297" gives 1, and text without a number gives 0.
int32_t low_32_bits(const char* text) {
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(text, nullptr, 10)));
}

// Trailing newlines and blanks of the library's message are cut off.
std::string error_text(PGconn* handle) {
    std::string text = PQerrorMessage(handle);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// A null result counts as failed; command, tuple and empty-query statuses count as success.
bool failed(PGresult* result) {
    if (result == nullptr)
        return true;
    ExecStatusType status = PQresultStatus(result);
    return status == PGRES_BAD_RESPONSE || status == PGRES_FATAL_ERROR;
}

}  // namespace

DBACtx_pgsql::DBACtx_pgsql() {
    log_facility(this, L_DEBUG, "Connecting to PgSQL database");
    // Creates the shared insert-id state before any statement can use it.
    id_state();

    WYNConfig* config = get_config();
    std::string password = config_text(config, "database_password");
    std::string user = config_text(config, "database_login");
    std::string database = config_text(config, "database");
    std::string host = config_text(config, "database_host");
    if (host.empty())
        host = "localhost";
    std::string port = config_text(config, "database_port");

    log_facility(this, L_DEBUG, "Connection parameters username: %s; dbname: %s host: %s",
                 user.c_str(), database.c_str(), host.c_str());
    // The password is masked in this logged form only.
    std::string shown = "dbname=" + database + " user=" + user + " host=" + host + " password=*";
    if (!port.empty())
        shown += " port=" + port;
    log_facility(this, L_DEBUG, "Connection parameters: %s", shown.c_str());

    // Values go to the library one by one: pasted into one text, a blank or an empty value
    // would change what the following settings mean.
    std::vector<const char*> keys = {"dbname", "user", "host", "password"};
    std::vector<const char*> values = {database.c_str(), user.c_str(), host.c_str(),
                                       password.c_str()};
    if (!port.empty()) {
        keys.push_back("port");
        values.push_back(port.c_str());
    }
    // Both arrays end with null as PQconnectdbParams needs; expand_dbname 0 keeps dbname from
    // being read as a connection string.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* handle = PQconnectdbParams(keys.data(), values.data(), 0);
    if (handle == nullptr) {
        log_facility(this, L_ERROR, "Can't open PgSQL connection. Error <%s>",
                     PQerrorMessage(nullptr));
        throw DBASQLError("Unable to allocate DB connection: ENOMEM");
    }
    // A handle that failed to connect must still be released with PQfinish.
    if (PQstatus(handle) == CONNECTION_BAD) {
        std::string text = error_text(handle);
        PQfinish(handle);
        throw DBASQLError("PgSQL Connection error: " + text);
    }
    handle_ = handle;
    log_facility(this, L_DEBUG, "PgSQL connection opened");
}

DBACtx_pgsql::~DBACtx_pgsql() {
    if (handle_ != nullptr) {
        PQfinish(handle_);
        handle_ = nullptr;
        log_facility(this, L_DEBUG, "PgSQL connection closed");
    }
}

// The handle's address, truncated to int, only tags log lines.
int DBACtx_pgsql::number() const {
    return static_cast<int>(reinterpret_cast<intptr_t>(handle_));
}

// Inside a transaction PostgreSQL refuses every later statement until a rollback, so the flag
// makes the next run_query roll back first; outside one, nothing needs recovery.
void DBACtx_pgsql::note_failure() {
    if (transaction_flag())
        failed_transaction_ = true;
}

// When the rollback fails the flag stays set and the next statement tries again. On success the
// base flag is cleared too, and rolled_back_after_error_ makes the coming COMMIT fail instead of
// reporting success.
void DBACtx_pgsql::recover_failed_transaction() {
    if (!failed_transaction_)
        return;
    log_facility(this, L_DEBUG, "Ctx: <%d> SQL query: ROLLBACK", number());
    PGresult* result = PQexec(handle_, "ROLLBACK");
    bool rolled_back = !failed(result);
    PQclear(result);
    if (!rolled_back) {
        log_facility(this, L_ERROR, "Unable to rollback current transaction after error");
        return;
    }
    log_facility(this, L_ERROR, "Transaction rollback after error performed");
    failed_transaction_ = false;
    rolled_back_after_error_ = true;
    clear_transaction_flag();
}

// Every statement, including the emulation's own, passes here so a pending recovery runs before
// it.
PGresult* DBACtx_pgsql::run_query(const char* text) {
    recover_failed_transaction();
    return PQexec(handle_, text);
}

// On failure the result is freed before the throw, so callers use it only after a normal return.
ExecStatusType DBACtx_pgsql::check_result(PGresult* result) {
    if (!failed(result))
        return PQresultStatus(result);
    PQclear(result);
    // Without reconnects a connection that has gone bad stays so.
    set_server_unreachable(PQstatus(handle_) == CONNECTION_BAD);
    DBASQLError error("PgSQL query failed: " + error_text(handle_));
    log_facility(this, L_ERROR, "%s", error_text(handle_).c_str());
    note_failure();
    throw error;
}

int DBACtx_pgsql::do_select(const std::string& query, DBAResult& result) {
    if (handle_ == nullptr)
        throw DBASQLError("No low DB context found");
    log_facility(this, L_DEBUG, "Ctx:<%d> SQL SELECT query: %s", number(), query.c_str());
    set_server_unreachable(false);
    result.rows.clear();
    PGresult* rows = run_query(query.c_str());
    // On failure check_result has freed rows and thrown, so no ResultRows is built from it.
    check_result(rows);
    result.rows.assign(std::make_shared<const ResultRows>(rows));
    return 0;
}

int DBACtx_pgsql::do_exec(const std::string& query, DBAResult& result) {
    set_server_unreachable(false);
    // Trace: a statement fails inside a transaction, so note_failure marks it; the base ROLLBACK
    // then comes here, run_query rolls back first and sets rolled_back_after_error_, and the
    // clearing after the statement drops that mark again.
    if (query == "BEGIN" || query == "ROLLBACK")
        rolled_back_after_error_ = false;
    if (query == "COMMIT") {
        // A COMMIT after a failed statement triggers the recovery rollback here; the base flag is
        // then already cleared, so the throw leaves the context outside a transaction.
        recover_failed_transaction();
        if (rolled_back_after_error_) {
            rolled_back_after_error_ = false;
            const char text[] = "transaction rolled back after an error, not committed";
            log_facility(this, L_ERROR, "%s", text);
            throw DBASQLError(std::string("PgSQL query failed: ") + text);
        }
    }
    std::string table = insert_table(query);
    if (!plain_identifier(table))
        table.clear();
    // The table mutex spans the id lookup, setval, the insert and currval, so two connections
    // inserting into one table cannot interleave them. It is null when there is no table.
    Mutex* lock = lock_table(table);
    try {
        int64_t id = get_last_insert_id(table);
        exec_with_id(table, id, query, result);
    } catch (...) {
        unlock_table(lock);
        throw;
    }
    unlock_table(lock);
    // The recovery rollback that ran just before them ended the old transaction, not this one.
    if (query == "BEGIN" || query == "ROLLBACK")
        rolled_back_after_error_ = false;
    return 0;
}

// The map is read under id_lock, but the table mutex is locked after id_lock is released, so
// waiting on one table does not block lookups for others.
Mutex* DBACtx_pgsql::lock_table(const std::string& table) {
    if (table.empty())
        return nullptr;
    IdState& state = id_state();
    Mutex* lock;
    {
        MutexLock guard(state.id_lock);
        std::unique_ptr<Mutex>& slot = state.table_locks[table];
        if (!slot)
            slot.reset(new Mutex);
        lock = slot.get();
    }
    lock->lock();
    return lock;
}

void DBACtx_pgsql::unlock_table(Mutex* lock) {
    unlock_optional(lock);
}

// Returns the id to place the sequence at, 0 meaning no emulation. Example: highest id 41 returns
// 41 and caches it, so the insert draws 42; the next call returns 42 from the cache and the insert
// draws 43. Failed probes are not cached and are tried again.
int64_t DBACtx_pgsql::get_last_insert_id(const std::string& table) {
    if (table.empty())
        return 0;
    IdState& state = id_state();
    MutexLock guard(state.id_lock);
    auto cached = state.cache.find(table);
    if (cached != state.cache.end()) {
        if (cached->second == -1)
            return 0;
        return ++cached->second;
    }
    if (handle_ == nullptr) {
        try {
            throw DBASQLError("No low DB context found");
        } catch (const DBAError&) {
            log_facility(this, L_ERROR, "get_last_insert_id: unknown error");
            return 0;
        }
    }
    // A table without an id sequence is never emulated: forcing a sequence that does not exist
    // would abort the caller's transaction.
    std::string probe = "SELECT to_regclass('" + table + "_id_seq') IS NOT NULL";
    PGresult* exists = run_query(probe.c_str());
    if (failed(exists)) {
        PQclear(exists);
        note_failure();
        return 0;
    }
    // 't' is PostgreSQL's text for boolean true.
    bool has_sequence = PQntuples(exists) > 0 && PQgetvalue(exists, 0, 0)[0] == 't';
    PQclear(exists);
    if (!has_sequence) {
        // Cached as -1, so the table is never probed again.
        state.cache[table] = -1;
        return 0;
    }
    std::string query = "SELECT id FROM " + table + " ORDER BY id DESC LIMIT 1";
    PGresult* highest = run_query(query.c_str());
    if (highest == nullptr)
        return 0;
    if (failed(highest)) {
        PQclear(highest);
        note_failure();
        return 0;
    }
    int rows = PQntuples(highest);
    // With LIMIT 1 there is at most one row, so rows - 1 is 0; an empty table or a NULL id gives
    // 0.
    std::string text = rows > 0 ? PQgetvalue(highest, rows - 1, 0) : "";
    PQclear(highest);
    int64_t id = text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10);
    state.cache[table] = id;
    return id;
}

// last_insert_id is 1 when setval was not done or currval failed; otherwise it is the low 32 bits
// of currval.
int DBACtx_pgsql::exec_with_id(const std::string& table, int64_t id, const std::string& statement,
                               DBAResult& result) {
    if (handle_ == nullptr)
        throw DBASQLError("No low DB context found");
    log_facility(this, L_DEBUG, "Ctx: <%d> SQL query: %s", number(), statement.c_str());
    result.last_insert_id = 0;
    bool sequence_set = false;
    if (id != 0) {
        // Never backwards: rows inserted past the counter keep their ids.
        std::string sequence = table + "_id_seq";
        // Example: id 42 and last_value 50 give setval 50, so the insert draws 51.
        std::string setval = "SELECT setval('" + sequence + "', GREATEST(" + std::to_string(id) +
                             ", (SELECT last_value FROM " + sequence + ")))";
        log_facility(this, L_DEBUG, "Ctx: <%d> SQL select: %s", number(), setval.c_str());
        PGresult* set = run_query(setval.c_str());
        if (set != nullptr) {
            // A failed setval inside a transaction marks it failed, so the statement below first
            // triggers the recovery rollback.
            if (failed(set))
                note_failure();
            else
                sequence_set = true;
        }
        // PQclear accepts null.
        PQclear(set);
    }
    PGresult* done = run_query(statement.c_str());
    // A failure throws here, and do_exec's catch releases the table mutex.
    check_result(done);
    // PQcmdTuples gives "" for commands without a count, which reads as 0.
    int32_t affected = low_32_bits(PQcmdTuples(done));
    PQclear(done);
    result.affected_rows = affected;
    if (!sequence_set) {
        result.last_insert_id = 1;
        return 0;
    }
    // currval is per session, so it reads the value this connection's insert drew.
    std::string currval = "SELECT currval('" + table + "_id_seq')";
    PGresult* current = run_query(currval.c_str());
    if (failed(current)) {
        PQclear(current);
        result.last_insert_id = 1;
        note_failure();
        return 0;
    }
    // The last value read wins; with one row and one column it is that value.
    for (int r = 0; r < PQntuples(current); ++r)
        for (int c = 0; c < PQnfields(current); ++c)
            result.last_insert_id = low_32_bits(PQgetvalue(current, r, c));
    PQclear(current);
    return 0;
}

std::string DBACtx_pgsql::do_escape(const std::string& text) {
    if (handle_ == nullptr)
        throw DBASQLError("No low DB context found");
    // libpq needs room for 2n+1 bytes to escape n bytes.
    std::vector<char> buffer(text.size() * 2 + 1);
    int error = 0;
    size_t length = PQescapeStringConn(handle_, buffer.data(), text.data(), text.size(), &error);
    if (error != 0)
        throw DBASQLError("PgSQL escape failed: " + error_text(handle_));
    return std::string(buffer.data(), length);
}

}  // namespace WYN
