// The database error family logs itself once, when made, with a stack dump.
#include "dbaccess/dba_error.h"

#include <gtest/gtest.h>

#include "dbaccess/dba_module_ref.h"
#include "framework/log_capture.h"
#include "framework/mod_map.h"

namespace WYN {
namespace {

// One case per subclass: the module name it must log under, and a function that throws it with a
// given message.
struct ClassCase {
    const char* class_name;
    void (*thrower)(const std::string&);
};

TEST(DBAError, EachClassLogsItselfAtErrorLevelWithStackDump) {
    const ClassCase cases[] = {
        {"DBASQLError", [](const std::string& m) { throw DBASQLError(m); }},
        {"DBAInternalError", [](const std::string& m) { throw DBAGlukError(m); }},
        {"DBAStringError", [](const std::string& m) { throw DBAStringError(m); }},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.class_name);
        LogCapture log;
        bool caught = false;
        try {
            c.thrower("No low DB context found");
        } catch (const DBAError& error) {
            caught = true;
            EXPECT_EQ(error.message(), "No low DB context found");
        }
        EXPECT_TRUE(caught);
        std::vector<std::string> lines = log.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0].substr(0, 9), " ERROR : ");
        EXPECT_EQ(lines[0].substr(25), std::string(c.class_name) + ": No low DB context found");
        EXPECT_EQ(lines[1].substr(0, 9), "?Trace : ");
        EXPECT_EQ(lines[1].substr(25, 16), "trace: Obtained ");
        // Every frame line is followed by an empty one; all belong to the dump.
        for (size_t i = 1; i < lines.size(); ++i) {
            // Empty lines are skipped, and every non-empty line after the first must carry the
            // trace prefix, so nothing else was logged between the error and its dump.
            if (!lines[i].empty()) {
                EXPECT_EQ(lines[i].substr(0, 9), "?Trace : ") << lines[i];
            }
        }
    }
}

TEST(DBAError, SilentErrorLogsNothing) {
    LogCapture log;
    // Silent is true, so neither the constructor nor an explicit log_self writes anything.
    DBAError error("DBASQLError", "quiet", true);
    EXPECT_EQ(log.text(), "");
    error.log_self();
    EXPECT_EQ(log.text(), "");
}

TEST(DBAError, MessageIsLoggedLiterallyAndCopiesDoNotLog) {
    // The first message holds printf directives; log_self passes it as the argument of "%s", so it
    // is logged verbatim. An empty message still logs the class-name prefix.
    const struct {
        const char* message;
        const char* logged;
    } cases[] = {
        {"100%s done %d%n", "DBAStringError: 100%s done %d%n"},
        {"", "DBAStringError: "},
    };
    for (const auto& c : cases) {
        LogCapture log;
        DBAStringError error(c.message);
        EXPECT_EQ(log.messages().at(0), c.logged);
        // The log is cleared after construction, so the check below sees only what copying and
        // assignment write, which must be nothing.
        log.clear();
        DBAError copy = error;
        DBAError assigned("x", "y", true);
        assigned = error;
        EXPECT_EQ(copy.message(), c.message);
        EXPECT_EQ(assigned.class_name(), "DBAStringError");
        EXPECT_EQ(log.text(), "");
    }
}

// Before set_dba, get() throws the internal error; once the registry holds a module, the same ref
// returns it.
TEST(DBAModuleRef, ThrowsInternalErrorUntilTheRegistryHasADbaModule) {
    LogCapture log;
    DBAModuleRef ref;
    try {
        ref.get();
        FAIL() << "no exception";
    } catch (const DBAError& error) {
        EXPECT_EQ(error.message(), "NULL DBA pointer...");
        EXPECT_EQ(error.class_name(), "DBAInternalError");
    }
    ModTop* dba = new ModTop("DBA", "dba");
    ASSERT_EQ(ModMap::instance()->set_dba(dba), 0);
    EXPECT_EQ(ref.get(), dba);
}

}  // namespace
}  // namespace WYN
