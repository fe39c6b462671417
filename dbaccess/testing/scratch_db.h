// Scratch databases on the test servers of scripts/servers (found through WYN_TEST_MYSQL_* and
// WYN_TEST_PG_*): each ScratchDatabase creates a uniquely named database, writes configuration
// files that reach it, runs administrative SQL on it and drops it again.  Failures throw
// std::runtime_error with the server's message.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace WYN {
namespace testing {

enum class Server { mysql, postgres };
enum class Transport { socket, tcp };

// The database_type value of a server: "mysql" or "postgres".
const char* server_type(Server server);

// How the test user reaches a server.
struct ServerEnv {
    std::string socket;  // MariaDB: the socket file; PostgreSQL: the socket directory
    std::string port;    // TCP port on 127.0.0.1 (PostgreSQL also names its socket by it)
    std::string user;
    std::string password;
};

// Fills out from the environment; false when a variable of the server is missing or empty.
bool server_env(Server server, ServerEnv& out);

// Rows as text; SQL NULL reads as the null text given to query ("\N" unless told otherwise).
using Rows = std::vector<std::vector<std::string>>;

// One connection of the test user to a database of a server ("" = no database on MariaDB,
// "postgres" on PostgreSQL), by socket.  Not copyable.
class AdminConnection {
  public:
    AdminConnection(Server server, const std::string& database = "");
    ~AdminConnection();
    AdminConnection(const AdminConnection&) = delete;
    AdminConnection& operator=(const AdminConnection&) = delete;

    // Runs one statement or a script of several separated by ";".
    void exec(const std::string& sql);
    void exec_file(const std::string& path);
    Rows query(const std::string& sql, const std::string& null_text = "\\N");
    // First column of the first row; "" when there is no row.
    std::string scalar(const std::string& sql);

    Server server() const { return server_; }

  private:
    struct Impl;
    Server server_;
    std::unique_ptr<Impl> impl_;
};

// Core configuration keys with their values, in file order.  set() replaces a key's value or
// appends the key; an empty value reads like a missing key.
class ConfigLines {
  public:
    ConfigLines() = default;
    ConfigLines(std::initializer_list<std::pair<const std::string, std::string>> lines);
    ConfigLines& set(const std::string& key, const std::string& value);
    // The value, or "" when the key is missing.
    std::string get(const std::string& key) const;
    const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }
    // key=value lines, each ended by a line feed.
    std::string text() const;
    // Writes text() to path (created or truncated); throws when it cannot.
    void write(const std::string& path) const;

  private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

// A database created for one test and dropped by the destructor (other sessions on it are
// ended first).  Its name is "wyn_", the hint cut to fit and made of [a-z0-9_], the process id
// and a counter, so parallel tests never share one.
class ScratchDatabase {
  public:
    ScratchDatabase(Server server, const std::string& hint);
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    Server server() const { return server_; }
    const std::string& name() const { return name_; }

    // Administrative SQL inside the scratch database (one shared connection, opened on first use).
    void exec(const std::string& sql) { admin().exec(sql); }
    void exec_file(const std::string& path) { admin().exec_file(path); }
    Rows query(const std::string& sql, const std::string& null_text = "\\N") {
        return admin().query(sql, null_text);
    }
    std::string scalar(const std::string& sql) { return admin().scalar(sql); }
    AdminConnection& admin();

    // The core configuration that reaches this database as the test user: database_type,
    // database, database_login, database_password, and by socket database_sock_path (MariaDB)
    // or database_host = the socket directory and database_port (PostgreSQL), by TCP
    // database_host = 127.0.0.1 and database_port.  Then each key of overrides replaces or adds.
    ConfigLines config(Transport transport = Transport::socket,
                       const ConfigLines& overrides = ConfigLines()) const;
    // Writes config(transport, overrides) to path and returns path.
    std::string write_config(const std::string& path, Transport transport = Transport::socket,
                             const ConfigLines& overrides = ConfigLines()) const;

  private:
    Server server_;
    ServerEnv env_;
    std::string name_;
    std::unique_ptr<AdminConnection> admin_;
};

// A fresh directory under $TMPDIR (or /tmp) named after the hint, for configuration and log
// files; removed with its contents by the destructor.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& hint);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace testing
}  // namespace WYN
