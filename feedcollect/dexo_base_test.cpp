// The reconnecting session manager against the simulated core: a session kept open and lent to
// callers, a refused login retried until the core accepts, an attempt limit that gives up.
#include "feedcollect/dexo_base.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "feedcollect/feedcollect_dexo.h"
#include "feedcollect/testing/wait.h"
#include "tests/support/sim_core.h"

namespace {

using feedtest::wait_for_message;

// A simulated core with one subscriber whose credentials match configure below.
const char* const kAccepting =
    R"({"subscribers": [{"login": "feeder", "password": "feeder-pw", "login_type": 0}]})";
// The same subscriber, but the core refuses every login.
const char* const kRejecting =
    R"({"subscribers": [{"login": "feeder", "password": "feeder-pw", "login_type": 0}],
        "faults": {"reject_login": true}})";

// A loopback port that nothing listens on.
int closed_port() {
    // Binding with port 0 makes the kernel pick a free loopback port. The socket is then closed
    // without listening, so connections to that port are refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// The ASSERT returns only from this helper; the calling test goes on.
void configure(feedcollect_dexo& manager, int port) {
    manager.set_login("feeder", "feeder-pw");
    ASSERT_EQ(manager.set_server("127.0.0.1", port), 0);
    manager.connection()->set_ssl_type(0);
}

// One rpc_iptr_records call through the lent client; 0 or the code it failed with.
int call_iptr(feedcollect_dexo& manager, const std::string& name) {
    try {
        // The lease holds the manager's mutex until the function returns, after end_call. A thrown
        // int, such as 2 for no client, is returned as the result.
        feedcollect_dexo::Lease client = manager.connection();
        // 0x5511 is 21777, the function number the tests look for in the core's call events.
        client->call(0x5511);
        client->put_int(1);
        client->send();
        client->put_string(name);
        // This address word has 10 in its low byte, then 1, 2, 3, which the core reads as
        // 10.1.2.3.
        client->put_int(0x0302010a);
        client->put_int(20);
        client->put_int(10);
        client->send();
        return client->end_call();
    } catch (int code) {
        return code;
    }
}

TEST(DexoBase, KeepsTheSessionOpenAndLendsTheClient) {
    WYN::SimCore core(kAccepting);
    ASSERT_EQ(core.start(), 0) << core.error();
    WYN::LogCapture log;
    {
        feedcollect_dexo manager(nullptr);
        configure(manager, core.port());
        ASSERT_EQ(manager.start(), 0);
        // start logs this before it returns, so a single check is enough. The worker's own line
        // may come later, so the next check waits for it.
        EXPECT_TRUE(feedtest::logged(log, "UNIF[dexo]: Worker thread created"));
        EXPECT_TRUE(wait_for_message(log, "UNIF[dexo]: [worker]: Thread created"));
        const std::string login = core.wait_for_event("login", "accepted", "true");
        ASSERT_FALSE(login.empty()) << core.output();
        EXPECT_TRUE(WYN::SimCore::has(login, "login_type", 1));
        EXPECT_TRUE(WYN::SimCore::has(login, "ssl_type", 0));

        EXPECT_EQ(call_iptr(manager, "lent"), 0);
        const std::string call = core.wait_for_event("call", "function", "21777");
        EXPECT_TRUE(WYN::SimCore::has_text(call, "name", "lent")) << call;
        EXPECT_TRUE(WYN::SimCore::has_text(call, "address", "10.1.2.3")) << call;
        EXPECT_TRUE(manager.is_running());
    }
    // Destroying the manager stops the worker and ends the session.
    EXPECT_FALSE(core.wait_for_event("close", "kind", "\"terminate\"").empty());
    // A single login shows the session stayed open with no reconnect.
    EXPECT_EQ(core.events("login").size(), 1u);
}

TEST(DexoBase, RefusedLoginIsRetriedUntilTheCoreAccepts) {
    WYN::SimCore rejecting(kRejecting);
    ASSERT_EQ(rejecting.start(), 0) << rejecting.error();
    const int port = rejecting.port();
    WYN::LogCapture log;
    feedcollect_dexo manager(nullptr);
    configure(manager, port);
    // One-second pauses and no attempt limit, so the worker keeps retrying.
    manager.set_reconnect(1, 0);
    ASSERT_EQ(manager.start(), 0);
    EXPECT_TRUE(wait_for_message(log, "UNIF[dexo]: [worker]: Unable to login; Reconnecting"));
    EXPECT_TRUE(wait_for_message(log, "UNIF[dexo]: [worker]: Reusing thread for [restart]..."));
    EXPECT_TRUE(
        wait_for_message(log, "UNIF[dexo]: [restart]: Reconnect loop. Sleeping for 1 sec...", 2));
    EXPECT_TRUE(manager.is_restarting());
    // Meanwhile a call fails on the unconnected client, and a restart request changes nothing.
    EXPECT_EQ(call_iptr(manager, "early"), 22);
    // request_restart ignores requests while restarting_ is set, so the worker stays in its
    // reconnect loop.
    EXPECT_EQ(manager.request_restart(false), 0);
    EXPECT_TRUE(manager.is_restarting());

    rejecting.stop();
    WYN::SimCore accepting(kAccepting);
    // The accepting core takes the same port, so the next attempt's fresh client logs in.
    ASSERT_EQ(accepting.start(port), 0) << accepting.error();
    EXPECT_TRUE(wait_for_message(log, "UNIF[dexo]: [restart]: Reconnect succeded"));
    EXPECT_TRUE(wait_for_message(log, "UNIF[dexo]: [restart]: Reusing thread for [worker]..."));
    EXPECT_FALSE(manager.is_restarting());
    EXPECT_EQ(call_iptr(manager, "late"), 0);
    EXPECT_FALSE(accepting.wait_for_event("call", "function", "21777").empty());
    // find equals rfind only if the message occurs once: after the restart, worker_loop finds the
    // session already open.
    EXPECT_EQ(log.text().find("UNIF[dexo]: [worker]: Unable to login; Reconnecting"),
              log.text().rfind("UNIF[dexo]: [worker]: Unable to login; Reconnecting"))
        << "one failed login before the restart loop";
}

TEST(DexoBase, AttemptLimitGivesUpAndRefusesFurtherWork) {
    WYN::LogCapture log;
    feedcollect_dexo manager(nullptr);
    configure(manager, closed_port());
    // With a limit of 2 there are two refused attempts, one second apart, and then the worker
    // gives up.
    manager.set_reconnect(1, 2);
    ASSERT_EQ(manager.start(), 0);
    EXPECT_TRUE(
        wait_for_message(log, "UNIF[dexo]: [restart]: Reconnect attemtps (2) exceeded. Failed."));
    EXPECT_TRUE(wait_for_message(log, "UNIF[dexo]: [restart]: Failed to open connection..."));
    // Polls up to 500 times 10 ms, about 5 s, for the failing worker to clear running_.
    for (int i = 0; i < 500 && manager.is_running(); ++i) usleep(10000);
    EXPECT_TRUE(manager.is_failed());
    // failed_ is permanent, so both calls are refused with 22 and log the unoperational message.
    EXPECT_EQ(manager.start(), 22);
    EXPECT_EQ(manager.request_restart(true), 22);
    EXPECT_TRUE(feedtest::logged(log,
                                 "UNIF[dexo]: Object in unoperational state after critical "
                                 "error..."));
}

TEST(DexoBase, SetServerReportsTheResolversCode) {
    feedcollect_dexo manager(nullptr);
    // The .invalid top-level domain is reserved and never resolves, so the resolver's non-zero
    // code comes back. The one-argument form uses the client's default port.
    EXPECT_NE(manager.set_server("no-such-host.invalid", 11758), 0);
    EXPECT_EQ(manager.set_server("127.0.0.1"), 0);
}

}  // namespace
