// Alert logger: base64 and the mail text, the SMTP dialogue against the SMTP sink for a table of
// relay behaviours and its deadlines, the path from a critical log line through the queue and
// the sender thread's passes to the relay, and the last pass when an alert logger goes.  No
// test here reaches port 25: every alert logger mails to the sink, and the one left behind
// drops what it is given.
#include "framework/smtp_logger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/log_capture.h"
#include "framework/logger.h"
#include "framework/testing/logger_lock_hold.h"
#include "tests/support/smtp_sink.h"

namespace WYN {
namespace {

const char kSubject[] = "mail from wyn5_core, critical errors";
const char kSubjectHeader[] =
    "Subject:=?utf-8?B?bWFpbCBmcm9tIHd5bjVfY29yZSwgY3JpdGljYWwgZXJyb3Jz?=\r\n";

// Left in the Logger after a test, so that a later critical line mails nothing.
class DroppedAlerts : public SmtpLogger {
  public:
    int queue_text(const std::string&) override { return 0; }
};

std::string encoded(const std::string& text) {
    std::string out;
    base64_encode(text, out);
    return out;
}

// The messages of the captured text, each with its prefix and time cut off; a message may hold
// line feeds of its own.
std::vector<std::string> messages_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t next = text.find("\n", at + 25);
        // A line feed inside a message is followed by something other than a level prefix.
        while (next != std::string::npos && next + 1 < text.size() &&
               std::string("* ?-").find(text[next + 1]) == std::string::npos) {
            next = text.find("\n", next + 1);
        }
        if (next == std::string::npos) {
            next = text.size();
        }
        out.push_back(text.substr(at + 25, next - at - 25));
        at = next + 1;
    }
    return out;
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

template <class Pred>
bool wait_until(Pred pred, int timeout_ms = 20000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (pred()) {
            return true;
        }
        usleep(10000);
    }
    return pred();
}

// What may take the last pass's 5 s, several times over, and is far short of the 10 minutes
// that the tests' senders would otherwise sleep or wait for a reply.
const int kWithinMs = 60000;

// Runs the call in a thread of its own; true when it returned within timeout_ms.  A call that
// has not is left running.
template <class Call>
bool returns_within(Call call, int timeout_ms) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([call, done] {
        call();
        *done = true;
    });
    bool returned = wait_until([&] { return done->load(); }, timeout_ms);
    if (returned) {
        worker.join();
    } else {
        worker.detach();
    }
    return returned;
}

// Sees the pauses of an alert logger's sender as they begin and can hold one of them at its
// beginning until the test lets it go.  The hook shares its state, since the sender may run it
// after the gate has gone.
class PauseGate {
  public:
    explicit PauseGate(SmtpLogger* alerts) : state_(std::make_shared<State>()) {
        std::shared_ptr<State> state = state_;
        alerts->set_pause_hook([state](int ms) {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->lengths.push_back(ms);
            size_t nth = state->lengths.size();
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->held != nth; });
        });
    }
    ~PauseGate() { let_go(); }
    PauseGate(const PauseGate&) = delete;
    PauseGate& operator=(const PauseGate&) = delete;

    // Holds the nth pause (counted from 1) when it begins, until let_go.
    void hold(size_t nth) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->held = nth;
    }
    void let_go() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->held = 0;
        state_->changed.notify_all();
    }
    // Waits (up to 20 s) until n pauses have begun.
    bool wait_begun(size_t n) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(20),
                                        [&] { return state_->lengths.size() >= n; });
    }
    // The length of each pause begun so far.
    std::vector<int> lengths() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->lengths;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> lengths;
        size_t held = 0;
    };
    std::shared_ptr<State> state_;
};

TEST(Base64, EncodesTheRfcVectorsAndEveryByte) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\x80", "gA=="},
        {"\xfb\xff", "+/8="},
        {"\xff\xfe\xfd", "//79"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
        {"Z\xc3\xa4hler \xc3\xbc"
         "ber 100 \xe2\x82\xac\n",
         "WsOkaGxlciDDvGJlciAxMDAg4oKsCg=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(encoded(c.in), c.out);
        std::string appended = "kept:";
        base64_encode(c.in.data(), static_cast<unsigned>(c.in.size()), appended);
        EXPECT_EQ(appended, std::string("kept:") + c.out);
    }
    // One line however long.
    EXPECT_EQ(encoded(std::string(300, 'x')).find_first_of("\r\n"), std::string::npos);
}

TEST(SmtpMessage, IsSubjectFromToMimeHeadersAndBase64Body) {
    // What the Logger's alert logger sends: empty addresses.
    SmtpLogger::MailRecord logger_record{"", "", kSubject, "Disk: full\n", ""};
    std::string out = "replaced";
    SmtpLogger::build_message(logger_record, out);
    EXPECT_EQ(out, std::string(kSubjectHeader) +
                       "From:\r\n"
                       "To:\r\n"
                       "Content-Type: text/plain;charset=\"UTF-8\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n"
                       "\r\n"
                       "RGlzazogZnVsbAo=\r\n"
                       "\r\n");

    SmtpLogger::MailRecord full{"root", "wyn5_core", "f\xc3\xbcr",
                                "Z\xc3\xa4hler \xc3\xbc"
                                "ber 100 \xe2\x82\xac\n",
                                "localhost"};
    SmtpLogger::build_message(full, out);
    EXPECT_EQ(out,
              "Subject:=?utf-8?B?ZsO8cg==?=\r\n"
              "From:wyn5_core\r\n"
              "To:root\r\n"
              "Content-Type: text/plain;charset=\"UTF-8\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "\r\n"
              "WsOkaGxlciDDvGJlciAxMDAg4oKsCg==\r\n"
              "\r\n");
}

TEST(SmtpDialogue, AgainstRelayBehaviours) {
    // The tests rely on SIGPIPE killing the process when a send raises it.
    struct sigaction current;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL);

    // A port on which nothing listens: bound, never listening, held for the whole test.
    int unused = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t bound_length = sizeof bound;
    ASSERT_EQ(bind(unused, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    ASSERT_EQ(getsockname(unused, reinterpret_cast<sockaddr*>(&bound), &bound_length), 0);
    const int closed_port = ntohs(bound.sin_port);

    // More than the socket buffers hold, so that the sender is still sending when the relay goes.
    const std::string large(6 * 1024 * 1024, 'L');
    const struct {
        const char* name;
        const char* behaviour;  // null: no sink connection
        const char* host;
        bool large_body;
        int result;
        const char* sink_saw;  // what the sink received, up to the mail
        bool whole_mail;       // the mail and its end followed
        bool finished;         // the finish line was logged
    } cases[] = {
        {"normal", "{}", "127.0.0.1", false, 0, "HELO \r\nMAIL FROM: <>\r\nRCPT TO: <>\r\nDATA\r\n",
         true, true},
        {"split and multi-line replies", R"({"split": true, "multiline": true})", "127.0.0.1",
         false, 0, "HELO \r\nMAIL FROM: <>\r\nRCPT TO: <>\r\nDATA\r\n", true, true},
        {"421 greeting", R"({"answer": {"step": "greeting", "code": "421"}})", "127.0.0.1", false,
         32, "", false, true},
        {"550 to RCPT", R"({"answer": {"step": "rcpt", "code": "550"}})", "127.0.0.1", false, 32,
         "HELO \r\nMAIL FROM: <>\r\nRCPT TO: <>\r\n", false, true},
        {"reply over 64 KiB", R"({"long_reply": "greeting"})", "127.0.0.1", false, 32, "", false,
         true},
        {"closed after MAIL FROM", R"({"close_at": "mail"})", "127.0.0.1", false, 32,
         "HELO \r\nMAIL FROM: <>\r\n", false, true},
        {"554 after the data", R"({"answer": {"step": "dot", "code": "554"}})", "127.0.0.1", false,
         32, "HELO \r\nMAIL FROM: <>\r\nRCPT TO: <>\r\nDATA\r\n", true, true},
        {"reset after 354 with a large body", R"({"reset_after_354": 65536})", "127.0.0.1", true,
         32, "HELO \r\nMAIL FROM: <>\r\nRCPT TO: <>\r\nDATA\r\n", false, true},
        {"never answering", R"({"silent": true})", "127.0.0.1", false, 32, "", false, true},
        {"nothing listening", nullptr, "127.0.0.1", false, 22, "", false, false},
        {"unresolvable name", nullptr, "no-such-relay.invalid", false, 22, "", false, false},
    };
    std::string script = R"({"connections": [)";
    for (const auto& c : cases) {
        if (c.behaviour != nullptr) {
            script += std::string(script.back() == '[' ? "" : ", ") + c.behaviour;
        }
    }
    script += "]}";
    SmtpSink sink(script);
    ASSERT_EQ(sink.start(), 0) << sink.error();

    SmtpLogger mailer;
    mailer.set_timeout(3000);
    int connection = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpLogger::MailRecord record{"", "", kSubject, c.large_body ? large : "Disk: full\n", ""};
        std::string mail;
        SmtpLogger::build_message(record, mail);
        int port = c.behaviour != nullptr ? sink.port() : closed_port;
        LogCapture log;
        EXPECT_EQ(mailer.send_mail(c.host, record, port), c.result);

        std::string relay = std::string("relay <") + c.host + ">";
        std::vector<std::string> expected = {": Start sending email to <> using " + relay};
        if (std::string(c.name) == "unresolvable name") {
            expected.push_back(": Can't send email to <> using " + relay);
        }
        if (c.whole_mail || c.large_body) {
            expected.push_back(": Sending email. Data <" + record.text + ">");
        }
        if (c.finished) {
            expected.push_back(": Finish sending email to <> using " + relay);
        }
        EXPECT_EQ(messages_of(log.text()), expected);

        if (c.behaviour == nullptr) {
            continue;
        }
        ++connection;
        EXPECT_NE(sink.wait_ended(connection), "");
        std::string saw = sink.bytes(connection);
        if (c.whole_mail) {
            EXPECT_EQ(saw, c.sink_saw + mail + "\r\n.\r\n");
            EXPECT_EQ(sink.body(connection), record.text);
            EXPECT_EQ(sink.subject(connection), kSubject);
        } else if (c.large_body) {
            // Cut off somewhere in the mail.
            EXPECT_EQ(saw.substr(0, strlen(c.sink_saw)), c.sink_saw);
            EXPECT_GT(saw.size(), strlen(c.sink_saw));
            EXPECT_LT(saw.size(), strlen(c.sink_saw) + mail.size());
            EXPECT_EQ(mail.compare(0, saw.size() - strlen(c.sink_saw), saw, strlen(c.sink_saw),
                                   std::string::npos),
                      0);
        } else {
            EXPECT_EQ(saw, c.sink_saw);
        }
    }
    close(unused);
    EXPECT_EQ(sink.accepted(), connection);
}

TEST(SmtpDialogue, ConnectAndSendEndAtTheirDeadlines) {
    // A listener whose backlog is full: the handshake of a further connect never completes.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in full{};
    full.sin_family = AF_INET;
    full.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t full_length = sizeof full;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&full), sizeof full), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&full), &full_length), 0);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        connect(clients.back(), reinterpret_cast<sockaddr*>(&full), sizeof full);
    }
    pollfd probe{clients.back(), POLLOUT, 0};
    ASSERT_EQ(poll(&probe, 1, 300), 0) << "the listener still completes connections";

    SmtpSink sink(R"({"connections": [{"stopread": true}]})");
    ASSERT_EQ(sink.start(), 0) << sink.error();
    SmtpLogger mailer;
    mailer.set_timeout(500);
    const struct {
        const char* name;
        int port;
        size_t body;  // more than the socket buffers hold, where the relay stops reading
        int result;
    } cases[] = {
        {"connect that never completes", ntohs(full.sin_port), 10, 22},
        {"relay that stops reading during the mail", sink.port(), 6 * 1024 * 1024, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpLogger::MailRecord record{"", "", kSubject, std::string(c.body, 'D'), ""};
        auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(mailer.send_mail("127.0.0.1", record, c.port), c.result);
        // Thirty times the 500 ms, and half the 30 s of a deadline left unset.
        EXPECT_LT(elapsed_ms(begun), 15000) << "not the 30 s of a deadline left unset";
    }
    EXPECT_EQ(sink.bytes(1), "HELO \r\nMAIL FROM: <>\r\nRCPT TO: <>\r\nDATA\r\n");
    for (int fd : clients) {
        close(fd);
    }
    close(listener);
}

// A fresh alert logger in the Logger, mailing to a sink with the Logger's empty settings.
class AlertPath : public ::testing::Test {
  protected:
    void start(const std::string& script = std::string()) {
        sink_.reset(new SmtpSink(script));
        ASSERT_EQ(sink_->start(), 0) << sink_->error();
        alerts_ = new SmtpLogger;
        ASSERT_EQ(alerts_->set_relay("127.0.0.1", sink_->port()), 0);
        Logger* logger = Logger::instance();
        logger->set_alert_logger(alerts_);
        logger->set_mail_sender("");
        logger->set_mail_recipient("");
        logger->set_mail_hostname("");
    }
    void TearDown() override { Logger::instance()->set_alert_logger(new DroppedAlerts); }

    LogCapture log_;
    std::unique_ptr<SmtpSink> sink_;
    SmtpLogger* alerts_ = nullptr;  // owned by the Logger
};

TEST_F(AlertPath, CriticalLineIsMailedAboutOneSecondLater) {
    start();
    PauseGate gate(alerts_);
    gate.hold(1);
    log_named(nullptr, L_ERROR, "Disk", "only logged");
    log_named(nullptr, L_CRIT, "Disk", "full at %d%%", 99);
    // Held as its first pause begins, the sender has mailed nothing: the mail follows 1 s.
    ASSERT_TRUE(gate.wait_begun(1));
    EXPECT_EQ(gate.lengths(), std::vector<int>{1000});
    EXPECT_EQ(sink_->accepted(), 0) << "mailed before the first delay";
    gate.let_go();
    ASSERT_EQ(sink_->wait_ended(1), "client-closed");
    EXPECT_EQ(sink_->body(1), "Disk: full at 99%\n");
    EXPECT_EQ(sink_->subject(1), kSubject);
    std::string saw = sink_->bytes(1);
    EXPECT_EQ(saw.substr(0, 41), "HELO \r\nMAIL FROM: <>\r\nRCPT TO: <>\r\nDATA\r\n");
    EXPECT_EQ(saw.substr(41, sizeof kSubjectHeader - 1), kSubjectHeader);
    ASSERT_TRUE(wait_until([&] {
        std::string text = log_.text();
        return text.find(": Finish sending email to <> using relay <127.0.0.1>") !=
               std::string::npos;
    }));
    std::vector<std::string> messages = messages_of(log_.text());
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[2], ": Start sending email to <> using relay <127.0.0.1>");
    EXPECT_EQ(messages[3], ": Sending email. Data <Disk: full at 99%\n>");
    // Then it waits 30 s.
    ASSERT_TRUE(gate.wait_begun(2));
    EXPECT_EQ(gate.lengths(), (std::vector<int>{1000, 30000}));
}

TEST_F(AlertPath, QueueKeepsTheFirst1025LinesInOrder) {
    start();
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        log_named(nullptr, L_ALERT, "burst", "line %d", i);
        if (i < 1025) {
            expected += "burst: line " + std::to_string(i) + "\n";
        }
    }
    ASSERT_EQ(sink_->wait_ended(1), "client-closed");
    EXPECT_EQ(sink_->body(1), expected);
}

int queue_formatted(SmtpLogger* alerts, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = alerts->queue_message(format, args);
    va_end(args);
    return result;
}

TEST_F(AlertPath, MessageIsCutTo8095Characters) {
    start();
    alerts_->set_delays(200, 60000, 60000);
    std::string long_text(9000, 'x');
    for (size_t i = 0; i < long_text.size(); i += 100) {
        long_text[i] = 'a' + i / 100 % 26;
    }
    log_named(nullptr, L_EMERG, "Cut", "%s", long_text.c_str());
    EXPECT_EQ(queue_formatted(alerts_, "Fmt: %s", long_text.c_str()), 0);
    log_named(nullptr, L_EMERG, "Cut", "%s", long_text.substr(0, 8090).c_str());
    ASSERT_EQ(sink_->wait_ended(1), "client-closed");
    EXPECT_EQ(sink_->body(1), ("Cut: " + long_text).substr(0, 8095) + "\n" +
                                  ("Fmt: " + long_text).substr(0, 8095) + "\n" +
                                  "Cut: " + long_text.substr(0, 8090) + "\n");
}

TEST_F(AlertPath, PassesFollowTheDelaysUntilAnEmptyPassEndsTheSender) {
    // The second pass is refused at RCPT: its message is lost, not mailed again.
    start(R"({"connections": [{}, {"answer": {"step": "rcpt", "code": "550"}}]})");
    alerts_->set_delays(50, 700, 900);
    PauseGate gate(alerts_);
    // The pause after the second pass.
    gate.hold(3);
    log_named(nullptr, L_CRIT, "pass", "A");
    ASSERT_EQ(sink_->wait_ended(1), "client-closed");
    EXPECT_EQ(sink_->body(1), "pass: A\n");
    EXPECT_TRUE(alerts_->sender_running());

    log_named(nullptr, L_CRIT, "pass", "B");
    ASSERT_EQ(sink_->wait_ended(2), "client-closed");
    EXPECT_EQ(sink_->bytes(2), "HELO \r\nMAIL FROM: <>\r\nRCPT TO: <>\r\n");

    // Lines logged during a wait stay queued and are mailed together when it ends.
    ASSERT_TRUE(gate.wait_begun(3));
    log_named(nullptr, L_CRIT, "pass", "C");
    log_named(nullptr, L_CRIT, "pass", "D");
    EXPECT_EQ(alerts_->queued(), 2u);
    EXPECT_EQ(sink_->accepted(), 2);
    gate.let_go();
    ASSERT_EQ(sink_->wait_ended(3), "client-closed");
    EXPECT_EQ(sink_->body(3), "pass: C\npass: D\n");

    // The next pass finds nothing and the sender ends; a new line starts another one.  An ended
    // sender has finished each of its dialogues, so the sink has seen them all.
    ASSERT_TRUE(wait_until([&] { return !alerts_->sender_running(); }));
    EXPECT_EQ(sink_->accepted(), 3);
    EXPECT_EQ(gate.lengths(), (std::vector<int>{50, 700, 900, 900}));
    log_named(nullptr, L_CRIT, "pass", "E");
    EXPECT_TRUE(alerts_->sender_running());
    ASSERT_EQ(sink_->wait_ended(4), "client-closed");
    EXPECT_EQ(sink_->body(4), "pass: E\n");
}

std::atomic<int> interruptions{0};

void count_interruption(int) {
    interruptions.fetch_add(1);
}

TEST_F(AlertPath, LargeBodyArrivesWholeWhileSignalsInterruptTheSender) {
    start(R"({"default": {"slow_read": true}})");
    // The first pause is held until every line is queued, so that the first pass mails them all.
    alerts_->set_delays(50, 60000, 60000);
    PauseGate gate(alerts_);
    gate.hold(1);
    struct sigaction action {};
    action.sa_handler = &count_interruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked calls fail with EINTR
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // The sender thread starts with the first line and inherits this thread's open mask; then
    // this thread and the signalling one block SIGUSR1, so every signal lands in the sender.
    // More than the socket buffers hold, so that the sends wait for the slow relay.
    std::string expected;
    for (int i = 0; i < 1025; ++i) {
        std::string line(8000, static_cast<char>('a' + i % 26));
        log_named(nullptr, L_CRIT, "big", "%d %s", i, line.c_str());
        expected += "big: " + std::to_string(i) + " " + line + "\n";
    }
    ASSERT_TRUE(gate.wait_begun(1));
    ASSERT_EQ(alerts_->queued(), 1025u);
    gate.let_go();
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    interruptions = 0;
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) {
            kill(getpid(), SIGUSR1);
            usleep(300);
        }
    });
    std::string how = sink_->wait_ended(1, 60000);
    done = true;
    signaller.join();
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_EQ(how, "client-closed");
    EXPECT_GT(interruptions.load(), 0);
    EXPECT_EQ(sink_->body(1).size(), expected.size());
    EXPECT_TRUE(sink_->body(1) == expected);
    std::string saw = sink_->bytes(1);
    EXPECT_EQ(saw.substr(saw.size() - 5), "\r\n.\r\n");
}

TEST_F(AlertPath, ReplacingStopsASenderThatSleepsOrHangs) {
    start(R"({"connections": [{}, {}, {"silent": true}]})");
    Logger* logger = Logger::instance();
    auto replace = [logger] { logger->set_alert_logger(new DroppedAlerts); };

    // Asleep before its first pass: the queued line goes out in the last pass.
    alerts_->set_delays(600000, 600000, 600000);
    log_named(nullptr, L_CRIT, "replace", "in the last pass");
    ASSERT_TRUE(alerts_->sender_running());
    EXPECT_TRUE(returns_within(replace, kWithinMs)) << "the replacement waits for the sleep";
    ASSERT_EQ(sink_->wait_ended(1), "client-closed");
    EXPECT_EQ(sink_->body(1), "replace: in the last pass\n");

    // Asleep after a pass.
    alerts_ = new SmtpLogger;
    alerts_->set_relay("127.0.0.1", sink_->port());
    alerts_->set_delays(50, 600000, 600000);
    logger->set_alert_logger(alerts_);
    log_named(nullptr, L_CRIT, "replace", "mailed");
    ASSERT_EQ(sink_->wait_ended(2), "client-closed");
    EXPECT_EQ(sink_->body(2), "replace: mailed\n");
    EXPECT_TRUE(returns_within(replace, kWithinMs)) << "the replacement waits for the sleep";

    // In a dialogue with a relay that never answers: cut off, and its line goes out in the last
    // pass, to the next connection.
    alerts_ = new SmtpLogger;
    alerts_->set_relay("127.0.0.1", sink_->port());
    alerts_->set_delays(50, 600000, 600000);
    alerts_->set_timeout(600000);
    logger->set_alert_logger(alerts_);
    log_named(nullptr, L_CRIT, "replace", "hangs");
    ASSERT_TRUE(wait_until([&] { return sink_->accepted() == 3; }));
    EXPECT_TRUE(returns_within(replace, kWithinMs)) << "the replacement waits for the dialogue";
    EXPECT_EQ(sink_->wait_ended(3), "client-closed");
    EXPECT_EQ(sink_->bytes(3), "");
    ASSERT_EQ(sink_->wait_ended(4), "client-closed");
    EXPECT_EQ(sink_->body(4), "replace: hangs\n");
    EXPECT_EQ(sink_->accepted_before_probe(), 4);
}

// A program that ends while its sender mails to a slow relay: finish cuts the dialogue off at
// whatever step it has reached, and its lines go first in the last pass, before those logged
// during it.  A relay that already had the whole mail gets it twice; no line is lost.
TEST_F(AlertPath, LinesOfADialogueCutOffByFinishGoFirstInTheLastPass) {
    const struct {
        const char* held_at;  // the step at which the relay stalls
        bool whole_mail;      // the relay had the whole mail before the cut
    } cases[] = {
        {"greeting", false},
        {"rcpt", false},
        {"dot", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held_at);
        start(std::string(R"({"connections": [{"hold_at": ")") + c.held_at + R"("}]})");
        alerts_->set_delays(50, 600000, 600000);
        log_named(nullptr, L_CRIT, "flight", "in the first pass");
        ASSERT_TRUE(sink_->wait_held(1));
        log_named(nullptr, L_CRIT, "flight", "logged during it");
        SmtpLogger* alerts = alerts_;
        EXPECT_TRUE(returns_within([alerts] { alerts->finish(); }, kWithinMs));
        EXPECT_EQ(sink_->wait_ended(1), "client-closed");
        ASSERT_EQ(sink_->wait_ended(2), "client-closed");
        EXPECT_EQ(sink_->body(2), "flight: in the first pass\nflight: logged during it\n");
        EXPECT_EQ(sink_->body(1), c.whole_mail ? "flight: in the first pass\n" : "");
        EXPECT_EQ(sink_->accepted_before_probe(), 2);
    }
}

// The sender has taken the queue and waits for the Logger's lock to log its start line when
// its alert logger finishes (as its destructor does): it begins no dialogue that finish would
// have to wait for, and its lines go out in the last pass.
TEST(AlertTeardown, AfterTheSenderTookTheQueueNoDialogueIsBegun) {
    const struct {
        const char* name;
        const char* relay;
        bool mailed;
    } cases[] = {
        {"relay that never answers", R"({"silent": true})", false},
        {"relay that takes the mail", "{}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpSink sink(std::string(R"({"default": )") + c.relay + "}");
        ASSERT_EQ(sink.start(), 0) << sink.error();
        std::unique_ptr<SmtpLogger> alerts(new SmtpLogger);
        alerts->set_relay("127.0.0.1", sink.port());
        alerts->set_delays(50, 600000, 600000);
        alerts->set_timeout(600000);
        alerts->set_last_pass(1000);
        std::unique_ptr<LoggerLockHold> hold(new LoggerLockHold);
        alerts->queue_text("window: taken, not sent");
        // The sender has taken the line; from there it goes on only through the Logger's lock.
        EXPECT_TRUE(wait_until([&] { return alerts->queued() == 0; }));
        std::atomic<bool> finished{false};
        std::thread finisher([&] {
            alerts->finish();
            finished = true;
        });
        // finish has looked for a dialogue to cut off, found none, and waits for the sender.
        EXPECT_TRUE(wait_until([&] { return alerts->finishing(); }));
        EXPECT_TRUE(hold->release(20000));
        // Ten times the last pass.
        bool returned = wait_until([&] { return finished.load(); }, 10000);
        EXPECT_TRUE(returned) << "finish waits for a whole dialogue";
        if (!returned) {
            sink.stop();  // ends that dialogue
        }
        finisher.join();
        if (c.mailed) {
            ASSERT_EQ(sink.wait_ended(1), "client-closed");
            EXPECT_EQ(sink.body(1), "window: taken, not sent\n");
        }
        EXPECT_EQ(sink.accepted_before_probe(), 1);
    }
}

}  // namespace
}  // namespace WYN
