// format_string: the statements of billaudit are built with it, whatever their length.
#include "tools/billaudit/billaudit_job.h"

#include <gtest/gtest.h>

#include <string>

namespace WYN {
namespace {

TEST(FormatString, FormatsTextsShorterAndLongerThanTheFirstBuffer) {
    for (size_t length : {0, 1, 1007, 1008, 1023, 1024, 5000}) {
        std::string text(length, 'x');
        EXPECT_EQ(format_string("<%s|%d>", text.c_str(), 42), "<" + text + "|42>") << length;
    }
}

}  // namespace
}  // namespace WYN
