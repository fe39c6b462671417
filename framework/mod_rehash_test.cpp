// SIGHUP handling and rehash notices, in a binary of their own because the handler is
// process-wide: one rehash per signal with its lines in order, the five-second guard on an
// injected clock, the refusal of a SIGHUP during a rehash, signals while other threads log or
// read or hold the Logger's lock, an installation that fails, and broadcast_rehash to listeners
// that come and go.  The cases that need a process without a handler or without a rehash run
// again in a child process of their own, so that every case stands alone in any order.
#include "framework/mod_rehash.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/log_capture.h"
#include "framework/logger.h"
#include "framework/mod_map.h"
#include "framework/testing/logger_lock_hold.h"

// A handler for this signal cannot be installed while it is set: the kernel refuses no
// installation that a test could ask for.
static std::atomic<int> refused_signal{0};

extern char** environ;

extern "C" int sigaction(int signo, const struct sigaction* action, struct sigaction* old) {
    using Real = int (*)(int, const struct sigaction*, struct sigaction*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sigaction"));
    if (action != nullptr && signo == refused_signal.load()) {
        errno = EINVAL;
        return -1;
    }
    return real(signo, action, old);
}

namespace WYN {
namespace {

std::atomic<int32_t> fake_now{1000000};

int32_t fake_clock() {
    return fake_now.load();
}

// A module whose report advances the clock by a set number of seconds, or waits until the
// test lets it go: a rehash that takes time.
std::atomic<int> slow_seconds{0};
std::atomic<bool> hold_rehash{false};
std::atomic<bool> rehash_held{false};
std::mutex hold_mutex;
std::condition_variable hold_changed;

int slow_report(StatMod* module) {
    fake_now += slow_seconds.load();
    std::unique_lock<std::mutex> lock(hold_mutex);
    if (hold_rehash) {
        rehash_held = true;
        hold_changed.notify_all();
        hold_changed.wait(lock, [] { return !hold_rehash; });
        rehash_held = false;
    }
    lock.unlock();
    return module->report();
}

int count_tasks() {
    int tasks = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            tasks += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return tasks;
}

// The kernel's ids of this process's threads.
std::vector<long> thread_ids() {
    std::vector<long> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.push_back(std::atol(entry->d_name));
            }
        }
        closedir(dir);
    }
    return ids;
}

int count_fds() {
    int fds = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            fds += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return fds;
}

int count(const std::vector<std::string>& messages, const std::string& message) {
    return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

template <class Pred>
bool wait_until(Pred pred, int timeout_ms = 20000) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (pred()) {
            return true;
        }
        usleep(5000);
    }
    return pred();
}

// The state letter of a thread of this process in /proc ('S' while it sleeps in a blocking call).
char thread_state(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : '?';
}

const char kOwnProcess[] = "WYN_HUP_OWN_PROCESS";

// Runs the calling test again, alone, in a child process made from this binary, where no
// handler is installed yet and no rehash has happened, and reports how it ended.  True here,
// once the child has ended; false in the child, where the test goes on.
bool ran_in_own_process() {
    if (std::getenv(kOwnProcess) != nullptr) {
        return false;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {&self[0], &filter[0], nullptr};
    std::string mark = std::string(kOwnProcess) + "=1";
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envp.push_back(*entry);
    }
    envp.push_back(&mark[0]);
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return true;
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    if (child < 0) {
        close(out[0]);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return true;
    }
    // The case takes a moment; a child still running after two minutes is stuck.
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool stuck = false;
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        pollfd entry{out[0], POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, left) == 0) {
            stuck = true;
            break;
        }
        char buffer[4096];
        ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    if (stuck) {
        kill(child, SIGKILL);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_FALSE(stuck) << "the case did not end in its own process\n" << output;
    EXPECT_TRUE(passed) << "the case failed in its own process\n" << output;
    return true;
}

const char kUnlocked[] = "ModMap: HUP mutex unlocked! return ...";
const char kReopened[] = "ModMap: Log file reopened";
const char kGuard[] = "ModMap: 5 second timeout in progress. Please send HUP after 5 seconds";

// In a process of its own, where no handler is installed yet.
TEST(HupInstall, WithoutAPipeInstallsNothing) {
    if (ran_in_own_process()) {
        return;
    }
    ModMap::instance();
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    struct rlimit none = limit;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    int result = install_hup_handler();
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(result, -1);
    struct sigaction current;
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

// In a process of its own, where no handler is installed yet.
TEST(HupInstall, RefusedHandlerLeavesNeitherPipeNorDispatcher) {
    if (ran_in_own_process()) {
        return;
    }
    ModMap::instance();
    // The first thread of a process may bring a helper thread of a sanitizer's runtime along.
    std::thread([] {}).join();
    int tasks = count_tasks();
    int fds = count_fds();
    refused_signal = SIGHUP;
    int result = install_hup_handler();
    refused_signal = 0;
    EXPECT_EQ(result, -1);
    // A thread that has been joined may still be listed for a moment.
    EXPECT_TRUE(wait_until([&] { return count_tasks() == tasks; }, 2000))
        << count_tasks() - tasks << " threads more";
    EXPECT_EQ(count_fds(), fds);
    struct sigaction current;
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

// The registry with the Logger and the slow module, the handler installed, the injected clock,
// and a capture of the debug stream.
class Hup : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ModMap* registry = ModMap::instance();
        // A registry made before the clock was injected started its period on the real clock.
        fake_now = std::max<int32_t>(fake_now, registry->period_start() + 1000);
        set_stat_clock(&fake_clock);
        registry->set_logger(Logger::instance());
        static ModTop* slow = new ModTop("Slow", "slow");
        slow->set_rehash_hook(&slow_report);
        registry->insert_module(slow);
        ASSERT_EQ(install_hup_handler(), 0);
    }
    void SetUp() override {
        // Well past the guard of the last rehash, whatever the case before did to the clock.
        fake_now = std::max<int32_t>(fake_now, ModMap::instance()->period_start()) + 100;
        slow_seconds = 0;
        {
            std::lock_guard<std::mutex> lock(hold_mutex);
            hold_rehash = false;
            hold_changed.notify_all();
        }
        log_.reset(new LogCapture);
    }
    void TearDown() override { set_stat_clock(&fake_clock); }

    // Sends one SIGHUP and waits until its handling has ended: the n-th unlock, or the n-th
    // refusal.
    std::vector<std::string> hup_and_wait(const std::string& last, int nth) {
        kill(getpid(), SIGHUP);
        EXPECT_TRUE(wait_until([&] { return count(log_->messages(), last) >= nth; }))
            << log_->text();
        return log_->messages();
    }

    std::unique_ptr<LogCapture> log_;
};

// In a process of its own, before any rehash: four seconds after the registry was made.
TEST_F(Hup, SighupWithinFiveSecondsOfTheRegistrysCreationGivesNoRehash) {
    if (ran_in_own_process()) {
        return;
    }
    fake_now = ModMap::instance()->start_time() + 4;
    std::vector<std::string> messages = hup_and_wait(kUnlocked, 1);
    EXPECT_EQ(count(messages, kGuard), 1) << log_->text();
    EXPECT_EQ(count(messages, kReopened), 0) << log_->text();
}

TEST_F(Hup, OneSighupIsOneRehashWithItsLinesInOrder) {
    int tasks = count_tasks();
    EXPECT_EQ(install_hup_handler(), 0);
    EXPECT_EQ(count_tasks(), tasks) << "a second installation started another dispatcher";

    std::vector<std::string> messages = hup_and_wait(kUnlocked, 1);
    ASSERT_EQ(messages.size(), 11u) << log_->text();
    EXPECT_EQ(messages[0], "ModMap: Trying to lock HUP mutex");
    EXPECT_EQ(messages[1], "ModMap: lock res <0>");
    EXPECT_EQ(messages[2], "ModMap: HUP mutex locked!");
    EXPECT_EQ(messages[3], "WYN5 Logger: New `?Debug : ' stream: " + log_->path());
    EXPECT_EQ(messages[4], kReopened);
    // Every module's report in key order, then the registry's own.
    EXPECT_EQ(messages[5].rfind("WYN5 Logger: \tStats for ", 0), 0u) << messages[5];
    EXPECT_EQ(messages[6].rfind("Rehash: \tStats for ", 0), 0u) << messages[6];
    EXPECT_EQ(messages[7].rfind("Slow: \tStats for ", 0), 0u) << messages[7];
    EXPECT_EQ(messages[8].rfind("ModMap: \tStats for ", 0), 0u) << messages[8];
    EXPECT_EQ(messages[9], "ModMap: join res <0>");
    EXPECT_EQ(messages[10], kUnlocked);
    std::vector<std::string> lines = log_->lines();
    for (size_t i : {0u, 1u, 2u, 9u, 10u}) {
        EXPECT_EQ(lines[i].substr(0, 9), "?Debug : ") << lines[i];
    }
    EXPECT_EQ(lines[4].substr(0, 9), " Notice: ");
}

TEST_F(Hup, FiveSecondGuardCountsFromTheEndOfTheLastRehash) {
    // This rehash takes 10 seconds; the guard starts when it ends.
    slow_seconds = 10;
    std::vector<std::string> messages = hup_and_wait(kUnlocked, 1);
    EXPECT_EQ(count(messages, kReopened), 1);
    int32_t ended = ModMap::instance()->period_start();
    slow_seconds = 0;

    fake_now = ended + 4;
    messages = hup_and_wait(kUnlocked, 2);
    EXPECT_EQ(count(messages, kReopened), 1);
    EXPECT_EQ(count(messages, kGuard), 1);
    EXPECT_EQ(messages.back(), kUnlocked);
    EXPECT_EQ(messages[messages.size() - 2], "ModMap: join res <0>");
    EXPECT_EQ(messages[messages.size() - 3], kGuard);

    fake_now = ended + 5;
    messages = hup_and_wait(kUnlocked, 3);
    EXPECT_EQ(count(messages, kReopened), 2);
    EXPECT_EQ(count(messages, kGuard), 1);
}

TEST_F(Hup, SighupDuringARehashIsRefused) {
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        hold_rehash = true;
    }
    kill(getpid(), SIGHUP);
    {
        std::unique_lock<std::mutex> lock(hold_mutex);
        ASSERT_TRUE(hold_changed.wait_for(lock, std::chrono::seconds(20),
                                          [] { return rehash_held.load(); }));
    }
    std::vector<std::string> messages =
        hup_and_wait("ModMap: HUP mutex try lock failed. May be another HUP processing ... ", 1);
    EXPECT_EQ(count(messages, "ModMap: lock res <16>"), 1);
    EXPECT_EQ(count(messages, kUnlocked), 0);
    {
        std::lock_guard<std::mutex> lock(hold_mutex);
        hold_rehash = false;
        hold_changed.notify_all();
    }
    ASSERT_TRUE(wait_until([&] { return count(log_->messages(), kUnlocked) == 1; }));
    messages = log_->messages();
    EXPECT_EQ(count(messages, kReopened), 1);
    EXPECT_EQ(count(messages, "ModMap: Trying to lock HUP mutex"), 2);
    EXPECT_EQ(count(messages, "ModMap: HUP mutex locked!"), 1);
}

TEST_F(Hup, SighupsWhileOtherThreadsLogLeaveWholeLines) {
    const int kThreads = 4;
    const int kLines = 1500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                log_named(nullptr, i % 10, "worker", "%d line %d of many words", t, i);
            }
        });
    }
    // Each signal interrupts one of the logging threads, which may hold the Logger's locks.
    for (int sent = 0; sent < 40; ++sent) {
        fake_now += sent % 2 == 0 ? 6 : 1;
        pthread_kill(threads[sent % kThreads].native_handle(), SIGHUP);
        usleep(2000);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Every handling ends with an unlock or a refusal.
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> messages = log_->messages();
        return count(messages, "ModMap: Trying to lock HUP mutex") ==
               count(messages, kUnlocked) +
                   count(messages,
                         "ModMap: HUP mutex try lock failed. May be another HUP processing ... ");
    }));
    std::vector<std::string> messages = log_->messages();
    EXPECT_GE(count(messages, kReopened), 1);
    std::vector<int> seen(kThreads, 0);
    for (const std::string& line : log_->lines()) {
        ASSERT_GE(line.size(), 25u) << line;
        bool prefixed = false;
        for (int level = 0; level <= 9; ++level) {
            prefixed = prefixed || line.compare(0, 9, level_prefix(level)) == 0;
        }
        EXPECT_TRUE(prefixed) << line;
        std::string message = line.substr(25);
        int t = 0;
        int i = 0;
        char rest[32] = "";
        if (std::sscanf(message.c_str(), "worker: %d line %d of many %31s", &t, &i, rest) == 3) {
            ASSERT_EQ(message, "worker: " + std::to_string(t) + " line " + std::to_string(i) +
                                   " of many words");
            EXPECT_EQ(line.substr(0, 9), level_prefix(i % 10));
            ++seen[t];
        }
    }
    EXPECT_EQ(seen, std::vector<int>(kThreads, kLines));
}

TEST_F(Hup, SighupToTheThreadHoldingTheLoggerLockIsHandledOnceItIsFree) {
    LoggerLockHold hold;
    const std::vector<long> before = thread_ids();
    long dispatched = hup_signals_dispatched();
    pthread_kill(hold.holder(), SIGHUP);
    // Once the dispatcher has handed the signal on, its handling waits for the lock like any
    // other thread that logs. The handling thread has had its chance once it sleeps or has
    // ended: its first line would be written by then, had it not waited for the lock.
    ASSERT_TRUE(wait_until([&] { return hup_signals_dispatched() > dispatched; }));
    std::vector<long> started;
    for (const long tid : thread_ids()) {
        if (std::find(before.begin(), before.end(), tid) == before.end()) {
            started.push_back(tid);
        }
    }
    EXPECT_FALSE(started.empty());
    EXPECT_TRUE(wait_until([&] {
        for (const long tid : started) {
            const char state = thread_state(tid);
            if (std::strchr("SDZX?", state) == nullptr) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_EQ(count(log_->messages(), "ModMap: Trying to lock HUP mutex"), 0);
    if (!hold.release(20000)) {
        // The handler runs in the holding thread and waits for the lock that thread holds: the
        // Logger stays locked for good, so no later test could run.
        ADD_FAILURE() << "the signal handler itself waits for the Logger lock";
        std::fflush(stdout);
        _exit(1);
    }
    ASSERT_TRUE(wait_until([&] { return count(log_->messages(), kUnlocked) == 1; }));
    EXPECT_EQ(count(log_->messages(), kReopened), 1);
}

#if defined(__SANITIZE_THREAD__)
#define WYN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WYN_TSAN 1
#endif
#endif

TEST_F(Hup, BlockingReadsInOtherThreadsGoOnAfterASighup) {
#ifdef WYN_TSAN
    GTEST_SKIP() << "ThreadSanitizer delivers a signal only after the blocking read returns";
#endif
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<ssize_t> got{-2};
    std::atomic<int> error{0};
    std::atomic<long> reader_tid{0};
    std::thread reader([&] {
        char byte;
        reader_tid = syscall(SYS_gettid);
        ssize_t n = read(fds[0], &byte, 1);
        error = n < 0 ? errno : 0;
        got = n;
    });
    // Asleep in its read.
    ASSERT_TRUE(wait_until([&] { return reader_tid.load() != 0; }));
    EXPECT_TRUE(wait_until([&] { return thread_state(reader_tid.load()) == 'S'; }));
    // The signal interrupts the reader itself.
    pthread_kill(reader.native_handle(), SIGHUP);
    ASSERT_TRUE(wait_until([&] { return count(log_->messages(), kUnlocked) == 1; }));
    EXPECT_EQ(got.load(), -2) << "read ended with errno " << error.load();
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    reader.join();
    EXPECT_EQ(got.load(), 1);
    close(fds[0]);
    close(fds[1]);
}

class Listener : public Rehash {
  public:
    explicit Listener(std::vector<std::string>* calls, const char* name)
        : calls_(calls), name_(name) {}
    int on_rehash(void* data, int a, int b) override {
        calls_->push_back(name_ + " " + static_cast<const char*>(data) + " " + std::to_string(a) +
                          " " + std::to_string(b));
        return 7;
    }

  private:
    std::vector<std::string>* calls_;
    std::string name_;
};

TEST(BroadcastRehash, ReachesTheListenersThatAreAttached) {
    ModRehash* manager = ModMap::instance()->rehash_manager();
    ASSERT_NE(manager, nullptr);
    char data[] = "notice";
    EXPECT_EQ(broadcast_rehash(data, 1, 2), 0);

    std::vector<std::string> calls;
    Listener first(&calls, "first");
    auto second = std::make_unique<Listener>(&calls, "second");
    manager->add_listener(&first);
    manager->add_listener(second.get());
    EXPECT_EQ(first.manager, manager);
    EXPECT_EQ(broadcast_rehash(data, 3, -4), 0);
    // Set order is pointer order.
    std::vector<std::string> both = {"first notice 3 -4", "second notice 3 -4"};
    if (static_cast<Rehash*>(second.get()) < static_cast<Rehash*>(&first)) {
        std::swap(both[0], both[1]);
    }
    EXPECT_EQ(calls, both);

    LogCapture log;
    manager->remove_listener(&first);
    EXPECT_EQ(first.manager, nullptr);
    manager->remove_listener(&first);
    second.reset();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Rehash: Rehash messages listener removed...",
                                  "Rehash: Attempt to unload unexistent Rehash listener...",
                                  "Rehash: Rehash messages listener removed...",
                              }));
    EXPECT_EQ(log.lines().at(1).substr(0, 9), " Warn  : ");
    calls.clear();
    EXPECT_EQ(broadcast_rehash(data, 5, 6), 0);
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace WYN
