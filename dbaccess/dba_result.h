// The records in which statements return their results.  A row is one string per selected
// column in the statement's column order, SQL NULL read as the empty string, a value being its
// text up to the first NUL byte.  A DBAResult is owned by the caller: select fills the rows
// (clearing them first), exec sets the last insert id and the affected rows, and neither
// touches the other's part.
//
// A select keeps the client library's own result set and reads the values from it in place,
// so a result holds little more than the library did.  Rows and values are read by value
// (a DBARow, a std::string); a row or a copy of the rows keeps the result set alive, so either
// may outlive the DBAResult, the connection and later selects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace WYN {

// Rows held by someone else (a client library's result set, or values of a caller's own):
// read-only once made, so that rows and their copies may share it.
class DBARowSource {
  public:
    virtual ~DBARowSource() = default;
    virtual size_t row_count() const = 0;
    virtual size_t column_count(size_t row) const = 0;
    // REQUIRES: row < row_count(), column < column_count(row).
    virtual std::string_view value(size_t row, size_t column) const = 0;
};

// One row: the values of one row of a source, in column order.
class DBARow {
  public:
    class const_iterator;
    using iterator = const_iterator;
    using value_type = std::string;
    using size_type = size_t;

    // A row of no columns.
    DBARow() = default;
    // A row of the caller's own values, taken as they are.
    DBARow(std::initializer_list<std::string> values);
    explicit DBARow(std::vector<std::string> values);
    // REQUIRES: row < source->row_count().
    DBARow(std::shared_ptr<const DBARowSource> source, size_t row);

    size_t size() const { return source_ ? source_->column_count(row_) : 0; }
    bool empty() const { return size() == 0; }
    // REQUIRES: column < size().
    std::string operator[](size_t column) const {
        return std::string(source_->value(row_, column));
    }
    // Throws std::out_of_range when column >= size().
    std::string at(size_t column) const;
    const_iterator begin() const;
    const_iterator end() const;

    friend bool operator==(const DBARow& a, const DBARow& b);

  private:
    std::shared_ptr<const DBARowSource> source_;
    size_t row_ = 0;
};

inline bool operator!=(const DBARow& a, const DBARow& b) {
    return !(a == b);
}

class DBARow::const_iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;

    const_iterator(const DBARow* row, size_t column) : row_(row), column_(column) {}
    std::string operator*() const { return (*row_)[column_]; }
    const_iterator& operator++() {
        ++column_;
        return *this;
    }
    const_iterator operator++(int) {
        const_iterator before = *this;
        ++column_;
        return before;
    }
    bool operator==(const const_iterator& other) const { return column_ == other.column_; }
    bool operator!=(const const_iterator& other) const { return column_ != other.column_; }

  private:
    const DBARow* row_;
    size_t column_;
};

inline DBARow::const_iterator DBARow::begin() const {
    return const_iterator(this, 0);
}
inline DBARow::const_iterator DBARow::end() const {
    return const_iterator(this, size());
}

// The rows of a select, in the order the server returned them: those of one source, then
// any a caller appended.
class DBARows {
  public:
    class const_iterator;
    using iterator = const_iterator;
    using value_type = DBARow;
    using size_type = size_t;

    size_t size() const { return source_rows_ + appended_.size(); }
    bool empty() const { return size() == 0; }
    // REQUIRES: index < size().
    DBARow operator[](size_t index) const {
        return index < source_rows_ ? DBARow(source_, index) : appended_[index - source_rows_];
    }
    // Throws std::out_of_range when index >= size().
    DBARow at(size_t index) const;
    // REQUIRES: !empty().
    DBARow front() const { return (*this)[0]; }
    DBARow back() const { return (*this)[size() - 1]; }
    const_iterator begin() const;
    const_iterator end() const;

    void clear();
    void push_back(DBARow row);
    // Replaces the rows by every row of source.
    void assign(std::shared_ptr<const DBARowSource> source);

  private:
    std::shared_ptr<const DBARowSource> source_;
    size_t source_rows_ = 0;
    std::vector<DBARow> appended_;
};

bool operator==(const DBARows& a, const DBARows& b);
bool operator==(const DBARows& a, const std::vector<DBARow>& b);
inline bool operator==(const std::vector<DBARow>& a, const DBARows& b) {
    return b == a;
}
inline bool operator!=(const DBARows& a, const DBARows& b) {
    return !(a == b);
}

class DBARows::const_iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = DBARow;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = DBARow;

    const_iterator(const DBARows* rows, size_t index) : rows_(rows), index_(index) {}
    DBARow operator*() const { return (*rows_)[index_]; }
    const_iterator& operator++() {
        ++index_;
        return *this;
    }
    const_iterator operator++(int) {
        const_iterator before = *this;
        ++index_;
        return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }
    bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

  private:
    const DBARows* rows_;
    size_t index_;
};

inline DBARows::const_iterator DBARows::begin() const {
    return const_iterator(this, 0);
}
inline DBARows::const_iterator DBARows::end() const {
    return const_iterator(this, size());
}

struct DBAResult {
    DBARows rows;
    int32_t last_insert_id = 0;
    int32_t affected_rows = 0;
};

}  // namespace WYN
