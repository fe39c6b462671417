// MySQL back end: connect, statements with attempts and reconnects, rows, escaping.
#include "dbaccess/dba_ctx_mysql.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "dbaccess/dba_config.h"
#include "framework/logger.h"
#include "framework/mod_map.h"
#include "framework/wyn_config.h"

namespace WYN {

namespace {

bool connection_lost(unsigned int error) {
    return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST ||
           error == CR_SERVER_LOST_EXTENDED;
}

// A deadlock, and a lock-wait timeout, end the whole transaction on the server (the timeout
// does so under innodb_rollback_on_timeout and is treated alike, as its waits are long).
bool transaction_rolled_back(unsigned int error) {
    return error == ER_LOCK_DEADLOCK || error == ER_LOCK_WAIT_TIMEOUT;
}

const char kLostInTransaction[] = "the server connection was lost inside a transaction";

// The rows of a stored result set, read in place; the set is freed with the last reader.
class StoredRows : public DBARowSource {
  public:
    explicit StoredRows(MYSQL_RES* rows) : rows_(rows), columns_(mysql_num_fields(rows)) {
        index_.reserve(mysql_num_rows(rows));
        while (MYSQL_ROW row = mysql_fetch_row(rows)) index_.push_back(row);
    }
    size_t row_count() const override { return index_.size(); }
    size_t column_count(size_t) const override { return columns_; }
    // Text up to its first NUL; NULL is the empty string.
    std::string_view value(size_t row, size_t column) const override {
        const char* text = index_[row][column];
        return text != nullptr ? std::string_view(text) : std::string_view();
    }

  private:
    struct Free {
        void operator()(MYSQL_RES* rows) const { mysql_free_result(rows); }
    };
    std::unique_ptr<MYSQL_RES, Free> rows_;
    unsigned int columns_;
    std::vector<MYSQL_ROW> index_;
};

}  // namespace

DBACtx_mysql::DBACtx_mysql() {
    log_facility(this, L_DEBUG, "Connecting to MySQL database");
    MYSQL* handle = mysql_init(nullptr);
    if (handle == nullptr)
        throw DBASQLError("Unable to allocate DB connection: ENOMEM");

    WYNConfig* config = get_config();
    std::string password = config_text(config, "database_password");
    std::string user = config_text(config, "database_login");
    std::string database = config_text(config, "database");
    std::string host = config_text(config, "database_host");
    if (host.empty())
        host = "localhost";
    int port = leading_int(config_text(config, "database_port"));
    std::string socket = config_text(config, "database_sock_path");
    std::string charset = config_text(config, "database_charset");

    log_facility(this, L_DEBUG, "Connection parameters username: %s; dbname: %s host: %s",
                 user.c_str(), database.c_str(), host.c_str());
    if (!charset.empty()) {
        log_facility(this, L_DEBUG, "Setting database character set to <%s>", charset.c_str());
        mysql_options(handle, MYSQL_SET_CHARSET_NAME, charset.c_str());
    }
    if (mysql_real_connect(handle, host.c_str(), user.c_str(), password.c_str(),
                           database.empty() ? nullptr : database.c_str(),
                           static_cast<unsigned int>(port),
                           socket.empty() ? nullptr : socket.c_str(), 0) == nullptr) {
        std::string text = mysql_error(handle);
        mysql_close(handle);
        throw DBASQLError("MySQL Connection Error: " + text);
    }
    handle_ = handle;
    allow_reconnect(true);
    thread_id_ = mysql_thread_id(handle_);
    log_facility(this, L_DEBUG, "MySQL connection opened");
}

DBACtx_mysql::~DBACtx_mysql() {
    if (handle_ != nullptr) {
        mysql_close(handle_);
        handle_ = nullptr;
        log_facility(this, L_DEBUG, "MySQL connection closed");
    }
}

int DBACtx_mysql::number() const {
    return static_cast<int>(reinterpret_cast<intptr_t>(handle_));
}

void DBACtx_mysql::allow_reconnect(bool allow) {
    if (allow == reconnect_)
        return;
    my_bool on = allow ? 1 : 0;
    mysql_options(handle_, MYSQL_OPT_RECONNECT, &on);
    reconnect_ = allow;
}

bool DBACtx_mysql::session_replaced() {
    unsigned long now = mysql_thread_id(handle_);
    if (now == thread_id_)
        return false;
    thread_id_ = now;
    return true;
}

void DBACtx_mysql::fail(const std::string& text) {
    log_facility(this, L_ERROR, "<%d> MySQL query failed: %s", number(), text.c_str());
    throw DBASQLError("MySQL query failed: " + text);
}

void DBACtx_mysql::lose_transaction(const std::string& reason) {
    lost_transaction_ = reason;
    fail(reason);
}

void DBACtx_mysql::run(const std::string& query, MYSQL_RES** rows, DBAResult* result) {
    set_server_unreachable(false);
    // The base's ROLLBACK ends a transaction whatever became of it, so it may reconnect.
    bool guarded = transaction_flag() && query != "ROLLBACK";
    if (!transaction_flag())
        lost_transaction_.clear();
    if (guarded && !lost_transaction_.empty())
        fail(lost_transaction_);
    allow_reconnect(!guarded);

    // The ping between attempts clears the handle's error: the reason is kept before it.
    std::string reason = mysql_error(handle_);
    bool unreachable = false;
    for (int attempt = 0; attempt < reconnect_count(); ++attempt) {
        bool sent = mysql_real_query(handle_, query.data(), query.size()) == 0;
        // Outside a transaction the library may reconnect inside the query; the new session
        // is the one a later transaction must stay on.
        if (session_replaced() && guarded)
            lose_transaction(kLostInTransaction);
        if (sent && rows == nullptr) {
            result->last_insert_id =
                static_cast<int32_t>(static_cast<uint32_t>(mysql_insert_id(handle_)));
            result->affected_rows =
                static_cast<int32_t>(static_cast<uint32_t>(mysql_affected_rows(handle_)));
            if (query == "ROLLBACK")
                lost_transaction_.clear();
            // Rows nobody asked for would leave the connection out of step for the next one.
            if (mysql_field_count(handle_) != 0)
                mysql_free_result(mysql_use_result(handle_));
            return;
        }
        if (sent) {
            // Sending it again would run an UPDATE given to select once more.
            if (mysql_field_count(handle_) == 0)
                fail("statement returned no result set");
            *rows = mysql_store_result(handle_);
            if (*rows != nullptr)
                return;
        }
        unsigned int error = mysql_errno(handle_);
        reason = mysql_error(handle_);
        if (guarded && connection_lost(error))
            lose_transaction(reason);
        // Retried on its own, the statement would run outside the transaction that the server
        // has already rolled back, and the COMMIT would report the loss as success.
        if (guarded && transaction_rolled_back(error)) {
            lost_transaction_ = "the server rolled the transaction back: " + reason;
            fail(reason);
        }
        log_facility(this, L_DEBUG, "<%d> MySQL query failed:<%s> Trying to reconnect: %i",
                     number(), reason.c_str(), attempt);
        unreachable = mysql_ping(handle_) != 0;
        if (session_replaced() && guarded)
            lose_transaction(kLostInTransaction);
        sleep(static_cast<unsigned int>(reconnect_sleep()));
    }
    // The last ping could not reach the server either: the caller cannot go on with it.
    set_server_unreachable(unreachable);
    fail(reason);
}

int DBACtx_mysql::do_exec(const std::string& query, DBAResult& result) {
    if (handle_ == nullptr)
        throw DBASQLError("No low DB context found");
    log_facility(this, L_DEBUG, "<%d> SQL query: %s", number(), query.c_str());
    run(query, nullptr, &result);
    return 0;
}

int DBACtx_mysql::do_select(const std::string& query, DBAResult& result) {
    if (handle_ == nullptr)
        throw DBASQLError("No low DB context found");
    log_facility(this, L_DEBUG, "<%d> SQL SELECT query: %s", number(), query.c_str());
    result.rows.clear();
    MYSQL_RES* rows = nullptr;
    run(query, &rows, nullptr);
    result.rows.assign(std::make_shared<const StoredRows>(rows));
    return 0;
}

std::string DBACtx_mysql::do_escape(const std::string& text) {
    if (handle_ == nullptr)
        throw DBASQLError("No low DB context found");
    std::vector<char> buffer(text.size() * 2 + 1);
    unsigned long length =
        mysql_real_escape_string(handle_, buffer.data(), text.data(), text.size());
    if (length == static_cast<unsigned long>(-1))
        throw DBASQLError(std::string("MySQL escape failed: ") + mysql_error(handle_));
    return std::string(buffer.data(), length);
}

}  // namespace WYN
