// Unclean ends (tests only): faults of the simulated core after which an answer brought every
// item it holds and still did not end cleanly. The core hangs up, ends the answer with an
// access reject, or with a packet of code 0; none of them carries attr_end in an rc_data
// packet. Each is one function's entry in a scenario's "faults": {"calls": {...}}.
#pragma once

#include <string>

namespace WYN {

struct UncleanEnd {
    const char* what;
    const char* fault;
};

// k beyond any answer's items: every item goes out before the fault.
constexpr UncleanEnd kUncleanEnds[] = {
    {"a hang-up after the items", R"({"fault": "break_after", "k": 100000})"},
    {"an access reject after the items", R"({"fault": "non_data", "k": 100000, "code": 195})"},
    {"a packet of code 0 after the items", R"({"fault": "non_data", "k": 100000, "code": 0})"},
};

// The "calls" object that gives function that end.
inline std::string unclean_call(const char* function, const UncleanEnd& end) {
    return std::string("{\"") + function + "\": " + end.fault + "}";
}

}  // namespace WYN
