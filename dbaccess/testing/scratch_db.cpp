// Scratch databases on the test servers, through MariaDB Connector/C and libpq.
#include "dbaccess/testing/scratch_db.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace WYN {
namespace testing {

namespace {

// An unset variable reads as "", so server_env treats unset and empty alike.
std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Wraps the name in double quotes and doubles each double quote inside it, so a"b becomes "a""b".
std::string pg_quote_ident(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Same scheme with backticks for MariaDB: a`b becomes `a``b`.
std::string my_quote_ident(const std::string& name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`')
            out += '`';
        out += c;
    }
    return out + "`";
}

// Notice processor that drops server notices, such as the one for DROP DATABASE IF EXISTS on a
// missing database, instead of letting libpq print them.
void ignore_notice(void*, const char*) {}

}  // namespace

// Any value other than mysql maps to "postgres".
const char* server_type(Server server) {
    return server == Server::mysql ? "mysql" : "postgres";
}

// All four fields of out are overwritten even when the result is false. For PostgreSQL the socket
// field takes WYN_TEST_PG_HOST, the socket directory.
bool server_env(Server server, ServerEnv& out) {
    if (server == Server::mysql) {
        out.socket = env_value("WYN_TEST_MYSQL_SOCKET");
        out.port = env_value("WYN_TEST_MYSQL_PORT");
        out.user = env_value("WYN_TEST_MYSQL_USER");
        out.password = env_value("WYN_TEST_MYSQL_PASSWORD");
    } else {
        out.socket = env_value("WYN_TEST_PG_HOST");
        out.port = env_value("WYN_TEST_PG_PORT");
        out.user = env_value("WYN_TEST_PG_USER");
        out.password = env_value("WYN_TEST_PG_PASSWORD");
    }
    // The password is not checked, so an empty password still counts as configured.
    return !out.socket.empty() && !out.port.empty() && !out.user.empty();
}

// ---- AdminConnection

struct AdminConnection::Impl {
    // Exactly one of the two handles is set, chosen by the server in the constructor; the
    // destructor closes whichever is set.
    MYSQL* my = nullptr;
    PGconn* pg = nullptr;

    ~Impl() {
        if (my)
            mysql_close(my);
        if (pg)
            PQfinish(pg);
    }

    // Reads the message from the MariaDB handle when it is set, else from the PostgreSQL one.
    // Trailing line feeds and spaces are stripped, so "ERROR:  x\n" ends up as "what: ERROR:  x".
    [[noreturn]] void fail(const std::string& what) {
        std::string text = my ? mysql_error(my) : PQerrorMessage(pg);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        throw std::runtime_error(what + ": " + text);
    }
};

// If the body throws after a handle is stored, impl_ is already constructed and its destructor
// closes that handle.
AdminConnection::AdminConnection(Server server, const std::string& database)
    : server_(server), impl_(new Impl) {
    ServerEnv env;
    if (!server_env(server, env))
        throw std::runtime_error(std::string("no settings for the ") + server_type(server) +
                                 " test server in the environment");
    if (server == Server::mysql) {
        impl_->my = mysql_init(nullptr);
        if (!impl_->my)
            throw std::runtime_error("mysql_init failed");
        // The client character set matches the utf8mb4 databases created below.
        mysql_options(impl_->my, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // A null host with a socket path connects over the Unix socket; port 0 and env.port go
        // unused here. CLIENT_MULTI_STATEMENTS lets exec run scripts of several statements.
        if (!mysql_real_connect(impl_->my, nullptr, env.user.c_str(), env.password.c_str(),
                                database.empty() ? nullptr : database.c_str(), 0,
                                env.socket.c_str(), CLIENT_MULTI_STATEMENTS))
            impl_->fail("connect to MariaDB at " + env.socket);
    } else {
        // PostgreSQL always needs a database to connect to, so "" maps to the "postgres" database.
        std::string dbname = database.empty() ? "postgres" : database;
        // Parallel arrays ended by nullptr. The last argument of PQconnectdbParams is 0, so dbname
        // is taken literally and not parsed as a connection string.
        const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
        const char* values[] = {env.socket.c_str(),   env.port.c_str(), env.user.c_str(),
                                env.password.c_str(), dbname.c_str(),   nullptr};
        impl_->pg = PQconnectdbParams(keys, values, 0);
        // A null connection is reported separately because fail would have no handle to read a
        // message from.
        if (!impl_->pg)
            throw std::runtime_error("PQconnectdbParams returned no connection");
        if (PQstatus(impl_->pg) != CONNECTION_OK)
            impl_->fail("connect to PostgreSQL at " + env.socket);
        PQsetNoticeProcessor(impl_->pg, ignore_notice, nullptr);
    }
}

AdminConnection::~AdminConnection() = default;

// On MariaDB every result of a multi-statement script must be fetched before the connection
// accepts the next command. mysql_next_result returns -1 when no results are left, 0 when another
// is there, and >0 when a later statement failed.
void AdminConnection::exec(const std::string& sql) {
    if (server_ == Server::mysql) {
        MYSQL* my = impl_->my;
        if (mysql_real_query(my, sql.data(), sql.size()) != 0)
            impl_->fail("SQL failed: " + sql);
        for (;;) {
            // Statements without a result set give null here and are simply passed over.
            if (MYSQL_RES* res = mysql_store_result(my))
                mysql_free_result(res);
            int next = mysql_next_result(my);
            if (next < 0)
                break;
            if (next > 0)
                impl_->fail("SQL failed: " + sql);
        }
    } else {
        // PQexec runs a script of several statements and keeps only the last result. A null result
        // is treated as a fatal error.
        PGresult* res = PQexec(impl_->pg, sql.c_str());
        ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        // The result is cleared before fail, which reads the connection's message rather than the
        // result's.
        PQclear(res);
        // Any other status, including PGRES_COMMAND_OK and PGRES_EMPTY_QUERY, counts as success.
        if (status == PGRES_BAD_RESPONSE || status == PGRES_FATAL_ERROR)
            impl_->fail("SQL failed: " + sql);
    }
}

// The whole file becomes one string run by exec, so the multi-statement rules of exec apply.
void AdminConnection::exec_file(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    exec(text.str());
}

// Values are copied by their reported lengths, so embedded NUL bytes survive. SQL NULL becomes
// null_text.
Rows AdminConnection::query(const std::string& sql, const std::string& null_text) {
    Rows rows;
    if (server_ == Server::mysql) {
        MYSQL* my = impl_->my;
        if (mysql_real_query(my, sql.data(), sql.size()) != 0)
            impl_->fail("SQL failed: " + sql);
        MYSQL_RES* res = mysql_store_result(my);
        // A null result with a non-zero field count means fetching failed. A zero field count
        // means the statement returns no rows, such as an INSERT.
        if (!res) {
            if (mysql_field_count(my) != 0)
                impl_->fail("SQL failed: " + sql);
            throw std::runtime_error("statement returned no rows: " + sql);
        }
        unsigned columns = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            unsigned long* lengths = mysql_fetch_lengths(res);
            std::vector<std::string> out;
            for (unsigned i = 0; i < columns; ++i)
                out.push_back(row[i] ? std::string(row[i], lengths[i]) : null_text);
            rows.push_back(std::move(out));
        }
        mysql_free_result(res);
        // Later results of a script are drained so the connection stays usable. The loop stops at
        // the first non-zero return.
        while (mysql_next_result(my) == 0) {
            if (MYSQL_RES* more = mysql_store_result(my))
                mysql_free_result(more);
        }
    } else {
        PGresult* res = PQexec(impl_->pg, sql.c_str());
        // Only PGRES_TUPLES_OK is accepted, so a statement without rows fails here. PQexec yields
        // the last statement's rows, whereas MariaDB yields the first's.
        if (!res || PQresultStatus(res) != PGRES_TUPLES_OK) {
            PQclear(res);
            impl_->fail("SQL failed: " + sql);
        }
        int columns = PQnfields(res);
        for (int r = 0; r < PQntuples(res); ++r) {
            std::vector<std::string> out;
            for (int c = 0; c < columns; ++c)
                out.push_back(PQgetisnull(res, r, c)
                                  ? null_text
                                  : std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
            rows.push_back(std::move(out));
        }
        PQclear(res);
    }
    return rows;
}

// With null_text "" a NULL, an empty value and a missing row all give "". For example, "SELECT
// COUNT(*) FROM t" gives "2".
std::string AdminConnection::scalar(const std::string& sql) {
    Rows rows = query(sql, "");
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// ---- ConfigLines

ConfigLines::ConfigLines(std::initializer_list<std::pair<const std::string, std::string>> lines) {
    // Goes through set, so a repeated key keeps its first position and its last value:
    // {{"a","1"},{"a","2"}} yields a single line a=2.
    for (const auto& line : lines) set(line.first, line.second);
}

// Linear search, which keeps keys in the order they were first set.
ConfigLines& ConfigLines::set(const std::string& key, const std::string& value) {
    for (auto& line : lines_) {
        if (line.first == key) {
            line.second = value;
            return *this;
        }
    }
    lines_.emplace_back(key, value);
    return *this;
}

std::string ConfigLines::get(const std::string& key) const {
    for (const auto& line : lines_)
        if (line.first == key)
            return line.second;
    return "";
}

// For example, {{"a","1"},{"b",""}} gives "a=1\nb=\n".
std::string ConfigLines::text() const {
    std::string out;
    for (const auto& line : lines_) out += line.first + "=" + line.second + "\n";
    return out;
}

void ConfigLines::write(const std::string& path) const {
    std::ofstream out(path, std::ios::trunc);
    out << text();
    out.close();
    // Checked after close so that a failed open, write or flush all show up in the stream state.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// ---- ScratchDatabase

ScratchDatabase::ScratchDatabase(Server server, const std::string& hint) : server_(server) {
    // The counter is shared by every instance in the process, and the pid separates processes, so
    // equal hints still get distinct names.
    static std::atomic<int> counter{0};
    if (!server_env(server, env_))
        throw std::runtime_error(std::string("no settings for the ") + server_type(server) +
                                 " test server in the environment");
    // For example "_1234_1" for pid 1234 and the first database.
    std::string suffix = "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    std::string clean;
    for (char c : hint) {
        unsigned char u = static_cast<unsigned char>(c);
        // Letters and digits are lowered and everything else becomes '_'. The unsigned char cast
        // keeps isalnum defined for bytes above 127.
        clean += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
    }
    // Keeps the name within 60 characters, under both servers' identifier limits. With suffix
    // "_1234_1" (7 characters) room is 49, and 4 + 49 + 7 = 60.
    size_t room = 60 - 4 - suffix.size();
    if (clean.size() > room)
        clean.resize(room);
    name_ = "wyn_" + clean + suffix;

    // Connects without the scratch database, which does not exist yet; the connection closes when
    // the constructor ends.
    AdminConnection server_admin(server);
    if (server == Server::mysql) {
        // Dropping first clears a leftover with the same name, for example from an earlier process
        // that had the same pid.
        server_admin.exec("DROP DATABASE IF EXISTS " + my_quote_ident(name_));
        // The binary collation makes comparisons byte-exact and case-sensitive.
        server_admin.exec("CREATE DATABASE " + my_quote_ident(name_) +
                          " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    } else {
        // WITH (FORCE) ends other sessions on the database, so the drop is not refused.
        server_admin.exec("DROP DATABASE IF EXISTS " + pg_quote_ident(name_) + " WITH (FORCE)");
        // template0 allows an encoding that differs from template1's.
        server_admin.exec("CREATE DATABASE " + pg_quote_ident(name_) +
                          " ENCODING 'UTF8' TEMPLATE template0");
    }
}

ScratchDatabase::~ScratchDatabase() {
    // Closes this object's own session first, so it is not among the sessions ended or forced off
    // below.
    admin_.reset();
    // Every error is swallowed, because a destructor must not throw.
    try {
        AdminConnection server_admin(server_);
        if (server_ == Server::mysql) {
            // A session left in a transaction on one of the tables would block the drop.
            Rows ids =
                server_admin.query("SELECT id FROM information_schema.processlist WHERE db = '" +
                                   name_ + "' AND id <> CONNECTION_ID()");
            // Each KILL is caught on its own, since a session may end between the listing and the
            // kill.
            for (const auto& row : ids) {
                try {
                    server_admin.exec("KILL " + row[0]);
                } catch (const std::exception&) {
                    // already gone
                }
            }
            server_admin.exec("DROP DATABASE IF EXISTS " + my_quote_ident(name_));
        } else {
            server_admin.exec("DROP DATABASE IF EXISTS " + pg_quote_ident(name_) + " WITH (FORCE)");
        }
    } catch (const std::exception&) {
        // A server that went away takes its scratch databases with it.
    }
}

// Opened on first use against the scratch database and reused by exec, query and scalar until the
// destructor resets it.
AdminConnection& ScratchDatabase::admin() {
    if (!admin_)
        admin_.reset(new AdminConnection(server_, name_));
    return *admin_;
}

// Base keys first, then the overrides through set: an override of an existing key replaces it in
// place, and new keys go to the end. For example, tcp with {database_port=1, dbcount=4} keeps
// database_port at its position and appends dbcount.
ConfigLines ScratchDatabase::config(Transport transport, const ConfigLines& overrides) const {
    ConfigLines lines;
    lines.set("database_type", server_type(server_));
    lines.set("database", name_);
    lines.set("database_login", env_.user);
    lines.set("database_password", env_.password);
    if (transport == Transport::tcp) {
        lines.set("database_host", "127.0.0.1");
        lines.set("database_port", env_.port);
    } else if (server_ == Server::mysql) {
        lines.set("database_sock_path", env_.socket);
    } else {
        // PostgreSQL's socket is given as a directory in database_host, together with the port
        // that names its socket file.
        lines.set("database_host", env_.socket);
        lines.set("database_port", env_.port);
    }
    for (const auto& line : overrides.lines()) lines.set(line.first, line.second);
    return lines;
}

std::string ScratchDatabase::write_config(const std::string& path, Transport transport,
                                          const ConfigLines& overrides) const {
    config(transport, overrides).write(path);
    // Returning path lets the call sit where a path is expected.
    return path;
}

// ---- ScratchDir

ScratchDir::ScratchDir(const std::string& hint) {
    std::string base = env_value("TMPDIR");
    // Falls back to /tmp when TMPDIR is unset or empty.
    if (base.empty())
        base = "/tmp";
    std::string clean;
    // Unlike database names, the case is kept here; the hint is cut to 60 characters.
    for (char c : hint) clean += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    if (clean.size() > 60)
        clean.resize(60);
    std::string pattern = base + "/wyn_" + clean + "_XXXXXX";
    // mkdtemp rewrites the six X's in place, so it needs a writable buffer ended by a NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing
}  // namespace WYN
