// Configuration module: the line rules, lookups, an unreadable file and the pid file.
#include "framework/wyn_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "framework/log_capture.h"

namespace WYN {
namespace {

// Each test gets a fresh directory from mkdtemp, which fills in the XXXXXX of pattern in place,
// and TearDown deletes it with rm -rf, so files written by one test never reach another.
class WYNConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/wyn_config_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    // Binary mode keeps "\r\n" in content byte for byte, and an existing file of that name is
    // overwritten, which is how LineRules reuses "case.cfg" for every case.
    std::string write_file(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string dir_;
};

using Values = std::vector<std::string>;

TEST_F(WYNConfigTest, LineRules) {
    const std::string long_value(5000, 'a');
    const struct {
        const char* what;
        std::string content;
        // Values is empty when the key must be absent. For example, "dbcount = 8" is stored under
        // "dbcount " because trimming drops only trailing CR and LF, not blanks.
        std::vector<std::pair<std::string, Values>> expected;  // key, all its values
        // The line numbers that must appear in parse-error messages, in order, counted as import
        // counts pieces of lines.
        std::vector<int> error_lines;
    } cases[] = {
        {"blanks, CR and LF around the line go", "  dbcount=8\r\n", {{"dbcount", {"8"}}}, {}},
        {"blanks before = stay with the key",
         "dbcount = 8\n",
         {{"dbcount", {}}, {"dbcount ", {"8"}}},
         {}},
        {"trailing blanks stay, tabs are ordinary",
         "\tkey=v \r\n",
         {{"key", {}}, {"\tkey", {"v "}}},
         {}},
        {"split at the first =", "key==x\n", {{"key", {"=x"}}}, {}},
        {"empty key", "=v\n", {{"", {"v"}}}, {}},
        {"empty value", "key=\n", {{"key", {""}}}, {}},
        {"comments, sections and empty lines are skipped",
         "   # note\n[section]\n;c\n\n \r\n",
         {},
         {}},
        {"lines without = are reported by number",
         "a=1\nwords without equals\nb=2\nbad\n",
         {{"a", {"1"}}, {"b", {"2"}}},
         {2, 4}},
        {"repeated key keeps file order", "k=v\nk=w\nk=\n", {{"k", {"v", "w", ""}}}, {}},
        {"keys are case-sensitive", "Key=1\n", {{"key", {}}, {"Key", {"1"}}}, {}},
        {"last line without newline", "k=v", {{"k", {"v"}}}, {}},
        {"a line past 4095 characters is read in pieces",
         "k=" + long_value + "\nnext=1\n",
         {{"k", {std::string(4093, 'a')}}, {"next", {"1"}}},
         {2}},
        {"a line of exactly 4095 characters is one line",
         "k=" + std::string(4093, 'b') + "\nbad\n",
         {{"k", {std::string(4093, 'b')}}},
         {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write_file("case.cfg", c.content);
        // Only messages logged after this point are captured, so each case sees just its own
        // import's messages, each prefixed with the module name "WYN5 Config".
        LogCapture log;
        WYNConfig config(path);
        for (const auto& entry : c.expected) {
            Values values;
            config.get_values(entry.first, values);
            EXPECT_EQ(values, entry.second) << "key '" << entry.first << "'";
            std::string first;
            config.get_value(entry.first, first);
            // get_value must give the first of the values from get_values, or "" when there are
            // none.
            EXPECT_EQ(first, entry.second.empty() ? "" : entry.second.front());
        }
        std::vector<std::string> expected_log = {"WYN5 Config: Processing config file: " + path};
        for (int line : c.error_lines) {
            expected_log.push_back("WYN5 Config: Import: parse error at line " +
                                   std::to_string(line));
        }
        EXPECT_EQ(log.messages(), expected_log);
        std::vector<std::string> lines = log.lines();
        // Starts at 1: the first captured line is the "Processing config file" notice, and every
        // later one must be an error.
        for (size_t i = 1; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].substr(0, 9), " ERROR : ");
        }
    }
}

// A path that cannot be opened logs only the open error, with no "Processing" line. Lookups then
// clear the output, overwriting "stale", and a later import on the same object still adds values.
TEST_F(WYNConfigTest, UnreadableFileLeavesModuleEmpty) {
    const std::string missing = dir_ + "/missing.cfg";
    LogCapture log;
    WYNConfig config(missing);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"WYN5 Config: " + missing + ": No such file or directory"});
    EXPECT_EQ(log.lines().at(0).substr(0, 9), " ERROR : ");
    std::string value = "stale";
    config.get_value("database_type", value);
    EXPECT_EQ(value, "");
    EXPECT_EQ(config.import(missing), -1);
    EXPECT_EQ(config.import(write_file("late.cfg", "database_type=mysql\n")), 0);
    config.get_value("database_type", value);
    EXPECT_EQ(value, "mysql");
    EXPECT_EQ(config.key(), "config");
    EXPECT_STREQ(config.name(), "WYN5 Config");

    // A directory opens but cannot be read: an error, not an empty file read with success.
    log.clear();
    // fopen in read mode succeeds on a directory, but the first fgets fails with EISDIR, so import
    // logs "Processing" and then the error from its ferror branch.
    WYNConfig directory(dir_);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"WYN5 Config: Processing config file: " + dir_,
                                        "WYN5 Config: " + dir_ + ": Is a directory"}));
    EXPECT_EQ(log.lines().at(1).substr(0, 9), " ERROR : ");
    EXPECT_EQ(directory.import(dir_), -1);
}

// A size of 4 keeps "abc" plus the NUL, and a size of 1 leaves only the NUL. An empty value and a
// missing key both give "".
TEST_F(WYNConfigTest, CopyValueCutsToTheBuffer) {
    WYNConfig config(write_file("c.cfg", "host=abcdef\nempty=\n"));
    const struct {
        const char* key;
        int size;
        const char* expected;
    } cases[] = {{"host", 64, "abcdef"},
                 {"host", 4, "abc"},
                 {"host", 1, ""},
                 {"empty", 8, ""},
                 {"none", 8, ""}};
    for (const auto& c : cases) {
        char buffer[64];
        // Filling the buffer with 'x' first makes a missing NUL show up as trailing x's in
        // EXPECT_STREQ.
        memset(buffer, 'x', sizeof buffer);
        config.copy_value(c.key, buffer, c.size);
        EXPECT_STREQ(buffer, c.expected) << c.key << " " << c.size;
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The file holds the pid with no newline. A second write logs the overwrite notice, and the
// destructor at the end of the block removes the file.
TEST_F(WYNConfigTest, PidFileIsWrittenAndRemovedOnlyByItsWriter) {
    const std::string pid = dir_ + "/run.pid";
    {
        WYNConfig config("");
        EXPECT_EQ(config.pid_path(), "/var/run/wyn.pid");
        config.set_pid_path(pid);
        EXPECT_EQ(config.pid_path(), pid);
        EXPECT_EQ(config.remove_pid_file(), 0);  // never written: nothing to remove
        EXPECT_EQ(config.write_pid_file(), 0);
        EXPECT_EQ(read_file(pid), std::to_string(getpid()));
        LogCapture log;
        EXPECT_EQ(config.write_pid_file(), 0);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"WYN5 Config: Pid file found: " + pid +
                                                           "; Overwriting"});
    }
    EXPECT_NE(access(pid.c_str(), F_OK), 0);

    // A module that never wrote the file leaves one that is there alone.
    write_file("run.pid", "4242");
    {
        WYNConfig config("");
        config.set_pid_path(pid);
    }
    // Setting the path without writing leaves pid_written_ false, so the destructor does not
    // unlink the file that was already there.
    EXPECT_EQ(read_file(pid), "4242");

    struct stat before;
    // Constructing and destroying a module that never writes must not create or remove the default
    // file; existence is compared before and after because the host may already have one.
    bool default_existed = stat("/var/run/wyn.pid", &before) == 0;
    { WYNConfig config(""); }
    struct stat after;
    EXPECT_EQ(stat("/var/run/wyn.pid", &after) == 0, default_existed);

    // open fails with ENOENT because the parent directories do not exist, so write_pid_file
    // returns 22 and nothing is recorded for removal.
    const std::string blocked = dir_ + "/no/such/dir/x.pid";
    WYNConfig config("");
    config.set_pid_path(blocked);
    LogCapture log;
    EXPECT_EQ(config.write_pid_file(), 22);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"WYN5 Config: Can't open pid file " +
                                                       blocked + ": No such file or directory"});
    config.set_pid_path("");
    EXPECT_EQ(config.pid_path(), "/var/run/wyn.pid");
}

// Removal unlinks written_pid_path_, the path at the time of the write, not the current pid_path_.
TEST_F(WYNConfigTest, PidFileRemovalTakesOnlyTheFileItWrote) {
    const std::string written = dir_ + "/written.pid";
    const std::string other = write_file("other.pid", "4242");
    {
        WYNConfig config("");
        config.set_pid_path(written);
        ASSERT_EQ(config.write_pid_file(), 0);
        // The path changes after the write: the file at the new path belongs to someone else.
        config.set_pid_path(other);
    }
    EXPECT_NE(access(written.c_str(), F_OK), 0);
    EXPECT_EQ(read_file(other), "4242");

    WYNConfig config("");
    config.set_pid_path(written);
    ASSERT_EQ(config.write_pid_file(), 0);
    // Deleting the file from outside makes the module's unlink fail with ENOENT. pid_written_ is
    // cleared before that unlink, so the destructor does not try again and logs nothing more.
    ASSERT_EQ(unlink(written.c_str()), 0);
    LogCapture log;
    EXPECT_EQ(config.remove_pid_file(), 22);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"WYN5 Config: Can't unlink pid file " +
                                                       written + ": No such file or directory"});
    EXPECT_EQ(log.lines().at(0).substr(0, 9), " ERROR : ");
}

}  // namespace
}  // namespace WYN
