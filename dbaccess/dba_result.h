// The records in which statements return their results.  A row is one string per selected
// column in the statement's column order, SQL NULL read as the empty string.  A DBAResult is
// owned by the caller: select fills the rows (clearing them first), exec sets the last insert
// id and the affected rows, and neither touches the other's part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace WYN {

using DBARow = std::vector<std::string>;

struct DBAResult {
    std::vector<DBARow> rows;
    int32_t last_insert_id = 0;
    int32_t affected_rows = 0;
};

}  // namespace WYN
