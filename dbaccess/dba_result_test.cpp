// Rows of a caller's own values, and rows appended after those of a select.
#include "dbaccess/dba_result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace WYN {
namespace {

// Two rows of two columns, the second value of each row NULL.
class TwoRows : public DBARowSource {
  public:
    size_t row_count() const override { return 2; }
    size_t column_count(size_t) const override { return 2; }
    std::string_view value(size_t row, size_t column) const override {
        return column == 0 ? (row == 0 ? "1" : "2") : "";
    }
};

TEST(DBARowsTest, OwnValuesAreKeptWholeAndAppendedRowsFollowTheSelectedOnes) {
    std::string with_nul("a\0b", 3);
    DBARow own{with_nul, "x"};
    EXPECT_EQ(2u, own.size());
    EXPECT_EQ(with_nul, own[0]);
    EXPECT_NE((DBARow{"a", "x"}), own);
    EXPECT_NE((DBARow{with_nul}), own);
    EXPECT_TRUE(DBARow().empty());

    DBARows rows;
    rows.push_back({"stale"});
    rows.assign(std::make_shared<TwoRows>());
    rows.push_back(own);
    EXPECT_EQ((std::vector<DBARow>{{"1", ""}, {"2", ""}, {with_nul, "x"}}), rows);
    EXPECT_EQ("2", rows[1][0]);
    EXPECT_EQ(own, rows.back());
    size_t seen = 0;
    for (const DBARow& row : rows) seen += row.size();
    EXPECT_EQ(6u, seen);
    DBARows copy = rows;
    rows.clear();
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(3u, copy.size());
    EXPECT_NE(copy, rows);
}

}  // namespace
}  // namespace WYN
