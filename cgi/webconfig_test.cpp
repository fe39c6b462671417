/*
 * Tests the settings-file reader by importing text from temporary streams into a fresh WebConfig,
 * not the process-wide instance, so no case sees another case's keys. It covers the rules for
 * blanks, comments and '=', the splitting of over-long lines, and the buffer form of lookup. It
 * also covers failing imports, trim, and the choice of path from the environment.
 */
#include "cgi/webconfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace WYN {
namespace {

// Imports text through a temporary stream into a fresh table.
void import_text(WebConfig& config, const std::string& text) {
    // tmpfile gives an anonymous file removed on close; rewind makes import read from the start.
    std::FILE* f = std::tmpfile();
    // ASSERT inside a void helper leaves only the helper, not the calling test.
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    EXPECT_EQ(config.import(f), 0);
    std::fclose(f);
}

struct LineCase {
    const char* text;
    const char* key;
    std::vector<std::string> values;  // every value of key in order; empty: absent
};

TEST(WebConfigTest, LineRules) {
    // A tab is not trimmed, so "\tcore_host" is its own key; "x=" stores an empty value, unlike an
    // absent key; "=y" stores under the empty key.
    const LineCase cases[] = {
        {"  core_host = 10.0.0.5  \n", "core_host", {"10.0.0.5"}},
        {"\tcore_host=1\n", "\tcore_host", {"1"}},
        {"\tcore_host=1\n", "core_host", {}},
        {"core_host=a\ncore_host=b\n", "core_host", {"a", "b"}},
        {";x=1\n#y=2\n  ;z=3\n   #w=4\n", ";x", {}},
        {";x=1\n#y=2\n  ;z=3\n   #w=4\n", "z", {}},
        {"x\n", "x", {}},
        {"x=\n", "x", {""}},
        {"=y\n", "", {"y"}},
        {"url=a=b=c\n", "url", {"a=b=c"}},
        {"   \n\n\r\nk=v\r\n", "k", {"v"}},
        {"k=v\t\n", "k", {"v\t"}},
        {"last=no newline", "last", {"no newline"}},
    };
    for (const LineCase& c : cases) {
        WebConfig config;
        import_text(config, c.text);
        // The "stale" fills show that each get replaces its output even when the key is absent.
        std::vector<std::string> all{"stale"};
        config.get(c.key, all);
        EXPECT_EQ(all, c.values) << "text: " << c.text << " key: " << c.key;
        std::string first = "stale";
        config.get(std::string(c.key), first);
        EXPECT_EQ(first, c.values.empty() ? "" : c.values.front()) << c.text;
    }
}

TEST(WebConfigTest, LongLineArrivesInPieces) {
    // 4095 bytes fit the line buffer; the rest of the line is read as a line of its own.
    std::string text = "k=" + std::string(4093, 'v') + "tail=1\n";
    WebConfig config;
    import_text(config, text);
    std::string v;
    config.get(std::string("k"), v);
    EXPECT_EQ(v, std::string(4093, 'v'));
    config.get(std::string("tail"), v);
    EXPECT_EQ(v, "1");
}

TEST(WebConfigTest, BufferFormCutsToFit) {
    WebConfig config;
    config.add("k", "abcdef");
    config.add("e", "");
    // The buffer holds 3 characters and the NUL.
    char buf[4] = "xyz";
    config.get("k", buf, sizeof buf);
    EXPECT_STREQ(buf, "abc");
    config.get("e", buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    // Refilled so the absent-key case shows the buffer is overwritten, not left from the previous
    // call.
    std::strcpy(buf, "xyz");
    config.get("absent", buf, sizeof buf);
    EXPECT_STREQ(buf, "");
}

TEST(WebConfigTest, MissingOrUnreadableFileReadsAsEmpty) {
    // A directory opens for reading but every read of it fails.
    for (const char* path : {"/nonexistent/dir/web5.cfg", "/tmp"}) {
        WebConfig config;
        // Either failure leaves the table empty, so the lookup gives "".
        EXPECT_EQ(config.import(path), -1) << path;
        std::string v = "stale";
        config.get(std::string("core_host"), v);
        EXPECT_EQ(v, "") << path;
    }
}

TEST(WebConfigTest, TrimKeepsTabsAndEmptiesBlankText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{" \r\n a b \n\r ", "a b"}, {"\tx\t", "\tx\t"}, {" \r\n", ""}, {"", ""}};
    for (const auto& c : cases) {
        std::string s = c.in;
        // trim shortens only by writing a NUL into the string's buffer, so c_str is compared
        // rather than the string, whose size does not change.
        WebConfig::trim(&s[0]);
        EXPECT_STREQ(s.c_str(), c.out) << "in: " << c.in;
    }
}

TEST(WebConfigTest, PathFromEnvironment) {
    // The environment is process-wide, so the variable is unset again at the end for later tests.
    unsetenv("WYN5_WEB_CONFIG");
    EXPECT_EQ(web_config_path(), "/kalvo/wyn5/web5.cfg");
    setenv("WYN5_WEB_CONFIG", "/tmp/w.cfg", 1);
    EXPECT_EQ(web_config_path(), "/tmp/w.cfg");
    unsetenv("WYN5_WEB_CONFIG");
}

}  // namespace
}  // namespace WYN
