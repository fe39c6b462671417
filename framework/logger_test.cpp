// Logger: line format, routing of levels to the streams and the alert logger, stream files,
// rotation, and whole lines from many threads.
#include "framework/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/log_capture.h"
#include "framework/smtp_logger.h"

namespace WYN {
namespace {

std::string read_file(const std::string& path) {
    // The file is read in binary so the bytes compare exactly with what the logger wrote.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> split_lines(const std::string& text) {
    // A trailing newline adds no empty element, but an empty line between two others does.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// "Mmm DD HH:MM:SS ": strftime "%b %d %T ".
bool is_time_stamp(const std::string& text) {
    const char* shape = "Aaa 00 00:00:00 ";
    // Each 'A' needs an upper-case letter, 'a' a lower-case one, '0' a digit; every other
    // character must match exactly. %d pads the day, so a stamp always has 16 characters.
    if (text.size() != 16) {
        return false;
    }
    for (size_t i = 0; i < 16; ++i) {
        char want = shape[i];
        char c = text[i];
        bool ok = want == 'A'   ? (c >= 'A' && c <= 'Z')
                  : want == 'a' ? (c >= 'a' && c <= 'z')
                  : want == '0' ? (c >= '0' && c <= '9')
                                : c == want;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Keeps what the Logger hands to the alert logger.
class RecordingAlerts : public SmtpLogger {
  public:
    // Records the message in place of mailing it.
    int queue_text(const std::string& text) override {
        queued.push_back(text);
        return 0;
    }
    std::vector<std::string> queued;
};

// A scratch directory, and a Logger put back to its start state around each test.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/wyn_logger_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        logger_ = Logger::instance();
        // Every test starts with rotation off, threshold 3, and the critical and main streams
        // disabled while keeping their files; the debug stream is what each test's LogCapture
        // attaches.
        logger_->set_rotation(false, -1, 10485760);
        logger_->set_level(3);
        logger_->set_stream(0, "", 0);
        logger_->set_stream(3, "", 0);
        alerts_ = new RecordingAlerts;
        // The Logger takes ownership; alerts_ stays valid until TearDown installs another alert
        // logger.
        logger_->set_alert_logger(alerts_);
    }
    void TearDown() override {
        logger_->set_rotation(false, -1, 10485760);
        logger_->set_stream(0, "", 0);
        logger_->set_stream(3, "", 0);
        // A real alert logger is put back for the tests that follow and for the exit-time finish.
        logger_->set_alert_logger(new SmtpLogger);
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
    Logger* logger_ = nullptr;
    RecordingAlerts* alerts_ = nullptr;
};

TEST_F(LoggerTest, LineIsPrefixLocalTimeNameAndLiteralText) {
    LogFacility facility("WYN5 Config");
    LogFacility percent_name("100%s %n");
    const struct {
        int level;
        LogFacility* facility;  // null: log_named with module
        const char* module;
        const char* format;
        const char* argument;
        const char* prefix;
        const char* message;
    } cases[] = {
        {5, &facility, nullptr, "Processing config file: %s", "/kalvo/wyn5/wyn5.cfg",
         " Notice: ", "WYN5 Config: Processing config file: /kalvo/wyn5/wyn5.cfg"},
        {0, nullptr, "m", "%s", "x", "*EMERG : ", "m: x"},
        {1, nullptr, "m", "%s", "x", "*ALERT : ", "m: x"},
        {2, nullptr, "m", "%s", "x", "*CRIT  : ", "m: x"},
        {3, nullptr, "m", "%s", "x", " ERROR : ", "m: x"},
        {4, nullptr, "m", "%s", "x", " Warn  : ", "m: x"},
        {6, nullptr, "m", "%s", "x", " Info  : ", "m: x"},
        {7, nullptr, "m", "%s", "x", "?Debug : ", "m: x"},
        {8, nullptr, "m", "%s", "x", "?Trace : ", "m: x"},
        {9, nullptr, "m", "%s", "x", "-Stats : ", "m: x"},
        // Names are literal text, never a format; an argument is expanded only in the format.
        {3, &percent_name, nullptr, "arg %s", "%d", " ERROR : ", "100%s %n: arg %d"},
        {3, nullptr, "50%d", "%s", "a%sb", " ERROR : ", "50%d: a%sb"},
        {6, nullptr, "", "%s", "after empty module", " Info  : ", ": after empty module"},
        // Levels outside 0 to 9 take the nearest level's prefix.
        {12, nullptr, "m", "%s", "x", "-Stats : ", "m: x"},
        {-4, nullptr, "m", "%s", "x", "*EMERG : ", "m: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh capture per case; its clear skips the "New stream" line, so exactly one line is
        // expected.
        LogCapture log;
        if (c.facility != nullptr) {
            log_facility(c.facility, c.level, c.format, c.argument);
        } else {
            log_named(nullptr, c.level, c.module, c.format, c.argument);
        }
        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        // 25 characters are the 9-character prefix and the 16-character stamp.
        ASSERT_GE(lines[0].size(), 25u);
        EXPECT_EQ(lines[0].substr(0, 9), c.prefix);
        EXPECT_TRUE(is_time_stamp(lines[0].substr(9, 16))) << lines[0];
        EXPECT_EQ(lines[0].substr(25), c.message);
        EXPECT_EQ(log.text().back(), '\n');
    }
    // Expansions around and far beyond the length most lines have.
    for (size_t length : {1023u, 1024u, 5000u}) {
        // 1023 characters fit the 1024-byte buffer in one pass; 1024 and 5000 need the second
        // expansion.
        std::string text(length, 'v');
        // The distinct last character shows the end of the text was not cut off.
        text.back() = 'e';
        LogCapture log;
        log_named(nullptr, 6, "m", "%s", text.c_str());
        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(25), "m: " + text);
    }
}

TEST_F(LoggerTest, TimeIsLocalMonthDayAndClock) {
    LogCapture log;
    time_t before = time(nullptr);
    log_named(nullptr, 6, "m", "t");
    time_t after = time(nullptr);
    std::string line = log.lines().at(0);
    std::string stamp = line.substr(9, 16);
    bool matched = false;
    // The second may change during the call, so any stamp from before to after is accepted.
    for (time_t t = before; t <= after; ++t) {
        struct tm local;
        localtime_r(&t, &local);
        char expected[32];
        strftime(expected, sizeof expected, "%b %d %T ", &local);
        matched = matched || stamp == expected;
    }
    EXPECT_TRUE(matched) << stamp;
}

TEST_F(LoggerTest, TimeFollowsAChangedTimeZoneAtOnce) {
    const char* before = getenv("TZ");
    std::string saved = before != nullptr ? before : "";
    std::vector<std::string> stamps;
    // Three lines within one second (tried again should a second pass between them), in zones
    // 5:45 apart: the clock of each line is that of its zone.
    for (int attempt = 0; attempt < 3; ++attempt) {
        stamps.clear();
        time_t first = time(nullptr);
        // Kathmandu is 5:45 ahead of UTC, so its clock must differ; UTC again must match the first
        // stamp, showing the cached stamp is rebuilt on a zone change within one second.
        for (const char* zone : {"UTC", "Asia/Kathmandu", "UTC"}) {
            setenv("TZ", zone, 1);
            tzset();
            LogCapture log;
            log_named(nullptr, 6, "m", "t");
            stamps.push_back(log.lines().at(0).substr(9, 16));
        }
        // If the second changed during the three lines, the stamps could differ for that reason
        // alone, so the attempt is repeated.
        if (time(nullptr) == first)
            break;
    }
    // TZ is restored so later tests see the process's own zone.
    if (before != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_NE(stamps[0], stamps[1]);
    EXPECT_EQ(stamps[0], stamps[2]);
}

TEST_F(LoggerTest, LevelsAreRoutedToStreamsAlertLoggerAndCounters) {
    const struct {
        int level;
        int threshold;
        int critical_enabled;
        int main_enabled;
        bool to_critical;
        bool to_main;
        bool to_alerts;
        bool counts_error;
    } cases[] = {
        {0, 3, 1, 1, true, true, true, true},     {2, 3, 1, 1, true, true, true, true},
        {2, 3, 0, 0, false, false, true, true},   {3, 3, 1, 1, false, true, false, true},
        {4, 3, 1, 1, false, true, false, false},  {6, 3, 1, 1, false, true, false, false},
        {7, 3, 1, 1, false, false, false, false}, {9, 3, 1, 1, false, false, false, false},
        {3, 0, 1, 1, false, true, false, true},   {4, 0, 1, 1, false, false, false, false},
        {9, 6, 1, 1, false, true, false, false},  {6, 3, 1, 0, false, false, false, false},
        {1, 3, 0, 1, false, true, true, true},
    };
    // Example: level 9 with threshold 6 reaches main because 9 - 6 = 3; level 4 with threshold 0
    // does not; level 1 with critical disabled still reaches the alert logger.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "level " << c.level << " threshold " << c.threshold << " critical "
                     << c.critical_enabled << " main " << c.main_enabled);
        // Files are appended to, so each case gets fresh ones.
        std::string suffix = std::to_string(index++);
        std::string critical = path("critical" + suffix);
        std::string main = path("main" + suffix);
        std::string debug = path("debug" + suffix);
        ASSERT_NE(logger_->set_stream(7, debug.c_str(), 1), nullptr);
        ASSERT_NE(logger_->set_stream(0, critical.c_str(), c.critical_enabled), nullptr);
        ASSERT_NE(logger_->set_stream(3, main.c_str(), c.main_enabled), nullptr);
        logger_->set_level(c.threshold);
        // Sizes are taken after the set_stream calls, whose "New stream" lines land on debug and,
        // when enabled, on main.
        size_t critical_before = read_file(critical).size();
        size_t main_before = read_file(main).size();
        size_t debug_before = read_file(debug).size();
        alerts_->queued.clear();
        int errors = logger_->period_errors();
        int events = logger_->period_events();

        EXPECT_EQ(log_named(nullptr, c.level, "route", "line %d", c.level), 0);

        // The debug stream takes every level, so it always holds the one new line.
        std::string line = read_file(debug).substr(debug_before);
        ASSERT_EQ(split_lines(line).size(), 1u);
        EXPECT_EQ(line.substr(25), "route: line " + std::to_string(c.level) + "\n");
        EXPECT_EQ(read_file(critical).substr(critical_before), c.to_critical ? line : "");
        EXPECT_EQ(read_file(main).substr(main_before), c.to_main ? line : "");
        if (c.to_alerts) {
            EXPECT_EQ(alerts_->queued,
                      std::vector<std::string>{"route: line " + std::to_string(c.level)});
        } else {
            EXPECT_TRUE(alerts_->queued.empty());
        }
        EXPECT_EQ(logger_->period_errors() - errors, c.counts_error ? 1 : 0);
        // Each line counts as exactly one error or one event.
        EXPECT_EQ(logger_->period_events() - events, c.counts_error ? 0 : 1);
    }
}

TEST_F(LoggerTest, SetStreamIndicesAndEnableFlags) {
    LogCapture log;
    // Index 8 is rejected before any file is opened, so nothing is created and nothing is logged.
    EXPECT_EQ(logger_->set_stream(8, path("eight").c_str(), 1), nullptr);
    EXPECT_FALSE(exists(path("eight")));
    EXPECT_EQ(log.text(), "");

    // An empty path only switches the flag; the stream keeps its file.
    FILE* main_file = logger_->stream_file(4);
    // Index 3 sets the main flag, which index 5 reads back.
    EXPECT_EQ(logger_->set_stream(3, "", 1), nullptr);
    EXPECT_TRUE(logger_->stream_enabled(5));
    EXPECT_EQ(logger_->stream_file(3), main_file);
    // A null path works like an empty one; index 1 sets the critical flag read through index 0.
    EXPECT_EQ(logger_->set_stream(1, nullptr, 1), nullptr);
    EXPECT_TRUE(logger_->stream_enabled(0));
    // The debug stream has no flag to clear.
    EXPECT_EQ(logger_->set_stream(7, "", 0), nullptr);
    EXPECT_TRUE(logger_->stream_enabled(7));

    // Indices 0-2, 3-6 and 7 address one stream each; its name in messages is the index's prefix.
    const struct {
        unsigned index;
        unsigned same_stream;
        const char* name;
    } cases[] = {
        {1, 2, "*ALERT : "}, {2, 0, "*CRIT  : "}, {4, 6, " Warn  : "}, {6, 3, " Info  : "}};
    for (const auto& c : cases) {
        std::string file = path("stream" + std::to_string(c.index));
        // Only the "New stream" line of this set_stream is compared; it goes to the capture
        // because the debug stream is left alone.
        log.clear();
        FILE* opened = logger_->set_stream(c.index, file.c_str(), 0);
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(logger_->stream_file(c.same_stream), opened);
        EXPECT_EQ(logger_->stream_path(c.same_stream), file);
        EXPECT_FALSE(logger_->stream_enabled(c.same_stream));
        // The name is the prefix of the index passed, so index 1 writes "*ALERT : " although the
        // slot is the critical one.
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"WYN5 Logger: New `" + std::string(c.name) +
                                           "' stream: " + file});
    }
}

TEST_F(LoggerTest, StreamThatCannotBeOpenedKeepsItsFile) {
    LogCapture log;
    FILE* before = logger_->stream_file(7);
    // The directory does not exist, so fopen fails.
    const std::string missing = path("no/such/dir/x.log");
    EXPECT_EQ(logger_->set_stream(7, missing.c_str(), 1), nullptr);
    EXPECT_EQ(logger_->stream_file(7), before);
    // The path is still the capture's own file.
    EXPECT_EQ(logger_->stream_path(7), log.path());
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The failure is logged at level 2, shown by "*CRIT  : ".
    EXPECT_EQ(lines[0].substr(0, 9), "*CRIT  : ");
    EXPECT_EQ(lines[0].substr(25), "WYN5 Logger: Unable to open `?Debug : ' stream: " + missing);
    // The failure is a critical line and so reaches the alert logger.
    EXPECT_EQ(alerts_->queued.size(), 1u);
}

TEST_F(LoggerTest, ManyThreadsWriteWholeLines) {
    LogCapture log;
    const int threads = 8;
    const int per_thread = 400;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            LogFacility facility("thread" + std::to_string(t));
            for (int i = 0; i < per_thread; ++i) {
                // Length (i * 37 + t * 11) % 300, for example t = 1, i = 2 gives 85 'b's; the same
                // formula rebuilds it when checking.
                std::string filler(static_cast<size_t>((i * 37 + t * 11) % 300), 'a' + t);
                log_facility(&facility, 6, "%d %s|", i, filler.c_str());
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::vector<int> next(threads, 0);
    std::vector<std::string> lines = log.lines();
    // 3200 lines: any line split or merged by interleaving changes the count or fails to parse.
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
    for (const std::string& line : lines) {
        // " Info  : <time>threadT: I <filler>|", nothing else on the line.
        ASSERT_EQ(line.substr(0, 9), " Info  : ") << line;
        ASSERT_TRUE(is_time_stamp(line.substr(9, 16))) << line;
        int t = -1;
        int i = -1;
        int consumed = 0;
        // %n stores how many characters were consumed, blanks included, and is not counted in the
        // return value, hence 2.
        ASSERT_EQ(sscanf(line.c_str() + 25, "thread%d: %d %n", &t, &i, &consumed), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        // Each thread's lines appear in the order it wrote them.
        EXPECT_EQ(i, next[t]++);
        std::string filler(static_cast<size_t>((i * 37 + t * 11) % 300), 'a' + t);
        EXPECT_EQ(line.substr(25 + static_cast<size_t>(consumed)), filler + "|");
    }
}

TEST_F(LoggerTest, BacktraceIsFrameCountThenEachFrameAndAnEmptyLine) {
    LogCapture log;
    dump_backtrace();
    std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    size_t frames = 0;
    ASSERT_EQ(sscanf(lines[0].c_str() + 25, "trace: Obtained %zu", &frames), 1) << lines[0];
    EXPECT_EQ(lines[0].substr(25), "trace: Obtained " + std::to_string(frames) + " stack frames.");
    // Each frame gives its own line and the empty line from its "%s\n" format.
    ASSERT_EQ(lines.size(), 1 + 2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        EXPECT_EQ(lines[1 + 2 * i].substr(0, 9), "?Trace : ");
        EXPECT_EQ(lines[1 + 2 * i].substr(25, 7), "trace: ");
        // The empty line has no prefix or stamp, being only the newline inside the message.
        EXPECT_EQ(lines[2 + 2 * i], "");
    }

    LogFacility facility("Dexo");
    log.clear();
    dump_facility_backtrace(&facility);
    // The facility's name takes the place of the module "trace".
    EXPECT_EQ(log.messages().at(0).substr(0, 15), "Dexo: Obtained ");
}

TEST_F(LoggerTest, RotationWithCountKeepsNumberedFiles) {
    const std::string x = path("x.log");
    // Existing numbered files show the shifting.
    std::ofstream(x + ".1") << "one";
    std::ofstream(x + ".2") << "two";
    std::ofstream(x + ".3") << "three";
    ASSERT_NE(logger_->set_stream(7, x.c_str(), 1), nullptr);
    logger_->set_rotation(true, 3, 100);
    std::string long_text(120, 'p');
    // Rotation is checked before writing: this line still goes into x.log, the "New stream" line
    // alone staying under 100 bytes, and the next call finds the file over 100 and rotates it.
    log_named(nullptr, 6, "m", "%s", long_text.c_str());
    std::string before_rotation = read_file(x);
    log_named(nullptr, 6, "m", "after");
    // A size of 0 leaves the limit as it was; only the switch is turned off.
    logger_->set_rotation(false, 3, 0);

    // With count 3 the old ".3" is deleted and "two" moves up into its place.
    EXPECT_EQ(read_file(x + ".3"), "two");
    EXPECT_EQ(read_file(x + ".2"), "one");
    EXPECT_EQ(read_file(x + ".1"), before_rotation);
    EXPECT_FALSE(exists(x + ".4"));
    std::vector<std::string> fresh = split_lines(read_file(x));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].substr(25), "m: after");
}

TEST_F(LoggerTest, RotationWithCountZeroStartsTheFileAgain) {
    const std::string x = path("zero.log");
    ASSERT_NE(logger_->set_stream(7, x.c_str(), 1), nullptr);
    // Already the "New stream" line exceeds 10 bytes, so each line rotates the file first; only
    // "second" is left.
    logger_->set_rotation(true, 0, 10);
    log_named(nullptr, 6, "m", "first");
    log_named(nullptr, 6, "m", "second");
    logger_->set_rotation(false, 0, 0);
    std::vector<std::string> lines = split_lines(read_file(x));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(25), "m: second");
    EXPECT_FALSE(exists(x + ".1"));
}

TEST_F(LoggerTest, TimeStampedRotationNeverOverwritesAnEarlierFile) {
    const std::string x = path("stamp.log");
    ASSERT_NE(logger_->set_stream(7, x.c_str(), 1), nullptr);
    logger_->set_rotation(true, -1, 10);
    // Each line finds the file over the limit, so every line after the first rotates; several
    // rotations fall within one second.
    for (int i = 0; i < 5; ++i) {
        log_named(nullptr, 6, "m", "line %d", i);
    }
    logger_->set_rotation(false, -1, 0);

    std::vector<std::string> kept;
    DIR* listing = opendir(dir_.c_str());
    ASSERT_NE(listing, nullptr);
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name.rfind("stamp.log.", 0) == 0) {
            kept.push_back(read_file(path(name)));
        }
    }
    closedir(listing);
    // The "New stream" line and lines 0 to 3 were rotated away, one rotation each time.
    ASSERT_EQ(kept.size(), 5u);
    std::string all;
    for (const std::string& text : kept) {
        all += text;
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(all.find("m: line " + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    EXPECT_EQ(read_file(x).substr(25), "m: line 4\n");
}

TEST_F(LoggerTest, StreamsOnOnePathRotateOnceAndShareTheNewFile) {
    const std::string shared = path("shared.log");
    const std::string debug = path("debug.log");
    ASSERT_NE(logger_->set_stream(7, debug.c_str(), 1), nullptr);
    ASSERT_NE(logger_->set_stream(0, shared.c_str(), 1), nullptr);
    // Two set_stream calls open two separate handles to the same path.
    ASSERT_NE(logger_->set_stream(3, shared.c_str(), 1), nullptr);
    EXPECT_NE(logger_->stream_file(0), logger_->stream_file(3));
    logger_->set_rotation(true, 1, 50);
    // Level 2 goes to critical and main (threshold 3), so each line is written once per slot; the
    // second call finds the file over 50 and rotates.
    log_named(nullptr, 2, "m", "%s", std::string(60, 'c').c_str());
    log_named(nullptr, 2, "m", "after rotation");
    logger_->set_rotation(false, 1, 0);

    EXPECT_TRUE(exists(shared + ".1"));
    EXPECT_FALSE(exists(shared + ".2"));
    EXPECT_EQ(logger_->stream_file(0), logger_->stream_file(3));
    std::vector<std::string> lines = split_lines(read_file(shared));
    ASSERT_EQ(lines.size(), 2u);
    // Both slots write to the one reopened handle, so the line appears twice.
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(lines[0].substr(25), "m: after rotation");

    // Giving the main stream another file leaves the shared handle open for the critical one.
    ASSERT_NE(logger_->set_stream(3, path("other.log").c_str(), 1), nullptr);
    // close_unshared left the handle open because the critical slot still uses it; level 1 reaches
    // the critical stream.
    log_named(nullptr, 1, "m", "critical still writes");
    lines = split_lines(read_file(shared));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].substr(25), "m: critical still writes");
}

// A stream whose file could not be opened again after a rotation writes to standard error
// from then on. Standard error is not its path's file: it is never rotated, and never closed,
// however large the file behind it grows. Run in a child, whose standard error is a scratch file.
TEST_F(LoggerTest, StreamThatFellBackToStandardErrorIsNeitherRotatedNorClosed) {
    const std::string err_path = path("stderr.txt");
    const std::string gone = path("gone");
    // The directory is later renamed away so the path cannot be opened again.
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    // Flushed before fork so buffered output is not written twice, once by each process.
    std::fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's descriptor 2 becomes the scratch file, so standard error writes land there.
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        if (err < 0 || dup2(err, 2) != 2)
            _exit(2);
        if (logger_->set_stream(7, (gone + "/x.log").c_str(), 1) == nullptr)
            _exit(3);
        // Count 0 deletes rather than moves, and a 10-byte limit makes the next line rotate.
        logger_->set_rotation(true, 0, 10);
        // The directory goes: the rotated path cannot be opened again.
        if (rename(gone.c_str(), path("moved").c_str()) != 0)
            _exit(4);
        // Rotation cannot reopen the path in the vanished directory, so the slot falls back to
        // standard error and this line is written there.
        log_named(nullptr, 6, "m", "to standard error");
        if (logger_->stream_file(7) != stderr)
            _exit(5);
        // A second line checks that the fallback stream is neither rotated nor closed.
        log_named(nullptr, 6, "m", "still to standard error");
        // F_GETFD fails on a closed descriptor; _exit leaves without running the test framework's
        // exit handlers in the child.
        _exit(fcntl(2, F_GETFD) != -1 && logger_->stream_file(7) == stderr ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<std::string> lines = split_lines(read_file(err_path));
    // Only two lines: the "New stream" line went to the file, not to standard error.
    ASSERT_EQ(lines.size(), 2u) << read_file(err_path);
    EXPECT_EQ(lines[0].substr(25), "m: to standard error");
    EXPECT_EQ(lines[1].substr(25), "m: still to standard error");
}

TEST_F(LoggerTest, ReopenStartsFilesAgainAndEnablesThem) {
    const std::string critical = path("c.log");
    const std::string debug = path("d.log");
    ASSERT_NE(logger_->set_stream(7, debug.c_str(), 1), nullptr);
    // Index 2 addresses the critical slot, here left disabled.
    ASSERT_NE(logger_->set_stream(2, critical.c_str(), 0), nullptr);
    // An outside rotation moved the files away.
    ASSERT_EQ(rename(debug.c_str(), (debug + ".old").c_str()), 0);
    ASSERT_EQ(rename(critical.c_str(), (critical + ".old").c_str()), 0);
    // reopen opens the paths again with enable 1, creating fresh files at the old names.
    EXPECT_EQ(logger_->reopen(), 0);
    EXPECT_TRUE(logger_->stream_enabled(0));
    // Level 0 reaches the critical stream because reopen enabled it.
    log_named(nullptr, 0, "m", "after reopen");
    EXPECT_EQ(split_lines(read_file(critical)).back().substr(25), "m: after reopen");
    EXPECT_EQ(split_lines(read_file(debug)).back().substr(25), "m: after reopen");
}

TEST_F(LoggerTest, MailSettingsReachTheAlertLogger) {
    SmtpLogger* fresh = new SmtpLogger;
    // A new SmtpLogger keeps its own defaults, unlike the emptied ones the Logger constructor
    // sets.
    EXPECT_EQ(fresh->recipient(), "root");
    EXPECT_EQ(fresh->sender(), "wyn5_core");
    EXPECT_EQ(fresh->hostname(), "localhost");
    logger_->set_alert_logger(fresh);
    EXPECT_EQ(logger_->set_mail_sender("billing"), 0);
    EXPECT_EQ(logger_->set_mail_recipient("ops"), 0);
    EXPECT_EQ(logger_->set_mail_hostname("gw"), 0);
    EXPECT_EQ(logger_->set_mail_relay("127.0.0.2"), 0);
    EXPECT_EQ(fresh->sender(), "billing");
    EXPECT_EQ(fresh->recipient(), "ops");
    EXPECT_EQ(fresh->hostname(), "gw");
    EXPECT_EQ(ntohs(fresh->relay().sin_port), 25);
    EXPECT_EQ(ntohl(fresh->relay().sin_addr.s_addr), 0x7f000002u);
    // Without an alert logger every mail setting returns 22.
    logger_->set_alert_logger(nullptr);
    EXPECT_EQ(logger_->set_mail_sender("x"), 22);
    EXPECT_EQ(logger_->set_mail_relay("x"), 22);
}

}  // namespace
}  // namespace WYN

namespace WYN {
namespace {

TEST(LogFacility, NameIsCopiedAndAppendedLiterally) {
    std::string source = "Dexo";
    LogFacility facility(source);
    // The name is a copy; changing the source afterwards does not reach it.
    source[0] = 'X';
    EXPECT_STREQ(facility.name(), "Dexo");
    EXPECT_EQ(facility.name_length(), 4);
    const struct {
        const char* text;
        const char* name;
    } cases[] = {{" client", "Dexo client"}, {"", "Dexo client"}, {" 100%s", "Dexo client 100%s"}};
    for (const auto& c : cases) {
        EXPECT_EQ(facility.append_name(c.text), 0);
        EXPECT_STREQ(facility.name(), c.name);
        EXPECT_EQ(facility.name_length(), static_cast<int>(strlen(c.name)));
    }
    // A null pointer name gives an empty name of length 0.
    LogFacility empty(static_cast<const char*>(nullptr));
    EXPECT_STREQ(empty.name(), "");
    EXPECT_EQ(empty.name_length(), 0);
}

}  // namespace
}  // namespace WYN
