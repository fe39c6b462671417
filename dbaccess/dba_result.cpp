// Rows read in place from their source, and rows of a caller's own values.
#include "dbaccess/dba_result.h"

#include <stdexcept>
#include <utility>

namespace WYN {

namespace {

// One row of values that a caller made.
class OwnRow : public DBARowSource {
  public:
    // The row owns the values moved in. As a source it reports exactly one row, and the row index
    // is ignored in both column_count and value.
    explicit OwnRow(std::vector<std::string> values) : values_(std::move(values)) {}
    size_t row_count() const override { return 1; }
    size_t column_count(size_t) const override { return values_.size(); }
    // There is no bounds check; callers must keep DBARowSource's REQUIRES.
    std::string_view value(size_t, size_t column) const override { return values_[column]; }

  private:
    std::vector<std::string> values_;
};

}  // namespace

// The list is copied into a vector and forwarded, so both value constructors build the same
// OwnRow.
DBARow::DBARow(std::initializer_list<std::string> values)
    : DBARow(std::vector<std::string>(values)) {}

DBARow::DBARow(std::vector<std::string> values)
    : source_(std::make_shared<OwnRow>(std::move(values))) {}

DBARow::DBARow(std::shared_ptr<const DBARowSource> source, size_t row)
    : source_(std::move(source)), row_(row) {}

// Bounds are checked against size(), then the unchecked operator[] reads the value.
std::string DBARow::at(size_t column) const {
    if (column >= size())
        throw std::out_of_range("DBARow::at");
    return (*this)[column];
}

// Values are compared through each row's source, so a caller-made row can equal a selected one:
// {"one"} equals a fetched row whose single value is "one".
bool operator==(const DBARow& a, const DBARow& b) {
    size_t columns = a.size();
    if (columns != b.size())
        return false;
    for (size_t i = 0; i < columns; ++i)
        if (a.source_->value(a.row_, i) != b.source_->value(b.row_, i))
            return false;
    return true;
}

DBARow DBARows::at(size_t index) const {
    if (index >= size())
        throw std::out_of_range("DBARows::at");
    return (*this)[index];
}

// Dropping source_ releases only this object's share; rows already handed out keep the result set
// alive.
void DBARows::clear() {
    source_.reset();
    source_rows_ = 0;
    appended_.clear();
}

void DBARows::push_back(DBARow row) {
    appended_.push_back(std::move(row));
}

// clear() first drops any appended rows. The row count is read once, here, and a null source gives
// 0 rows.
void DBARows::assign(std::shared_ptr<const DBARowSource> source) {
    clear();
    source_rows_ = source ? source->row_count() : 0;
    source_ = std::move(source);
}

// Rows compare by position, and rows from the source compare the same way as appended ones.
bool operator==(const DBARows& a, const DBARows& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// Allows a result to be checked against a literal list of rows, as the holder tests do.
bool operator==(const DBARows& a, const std::vector<DBARow>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

}  // namespace WYN
