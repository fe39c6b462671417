// ServiceSession against the simulated core: whether the web service session is known to be
// ended, which decides whether its key may travel on.
#include "cgi/service_session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "cgi/webconfig.h"
#include "tests/support/sim_core.h"

namespace WYN {
namespace {

TEST(ServiceSessionTest, EndSaysWhetherTheTerminateWentOutOnASoundStream) {
    // The first authorisation's answer breaks off after its result: the core hangs up.
    SimCore core(R"({"web_account": {"login": "webservice", "password": "web-secret"},
      "cards": [{"user": "card1", "password": "card1-pw", "start": 1, "now": 2, "end": 3,
                 "balance": 1.0, "address": "1.2.3.4"}],
      "faults": {"calls": {"rpc_card_authorize": {"fault": "break_after", "k": 1, "times": 1}}}})");
    ASSERT_EQ(core.start(), 0) << core.error();
    WebConfig::instance()->add("web_login", "webservice");
    WebConfig::instance()->add("web_password", "web-secret");
    DexoClient entry("127.0.0.1", static_cast<uint16_t>(core.port()));

    for (const bool broken : {true, false}) {
        SCOPED_TRACE(broken ? "answer broken off" : "whole answer");
        ServiceSession session(entry);
        ASSERT_EQ(session.open(), 0);
        EXPECT_EQ(
            card_authorize(session.client(), "10.1.2.3", session.key(), "card1", "", "card1-pw"),
            0);
        // The result does not matter here: the session alone says what it knows.
        session.client().end_call();
        EXPECT_EQ(session.end(), broken ? EBADMSG : 0);
        EXPECT_EQ(session.end(), EINVAL);  // nothing is left to end
        const std::string close = core.wait_for(
            [&](const std::string& l) {
                return SimCore::has(l, "ev", "\"close\"") &&
                       SimCore::has_text(l, "skey", session.key());
            },
            broken ? 500 : 10000);
        EXPECT_EQ(close.empty(), broken) << close;
    }

    ServiceSession never_opened(entry);
    EXPECT_EQ(never_opened.end(), EINVAL);
}

}  // namespace
}  // namespace WYN
