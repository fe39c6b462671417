// Whitespace-separated table reader.
#include "feedcollect/table_file.h"

#include <iostream>
#include <sstream>

// The file is opened here; a path that cannot be opened is only reported when read_rows is called.
TableFile::TableFile(const std::string& path) : in_(path) {}

int TableFile::read_rows(std::vector<std::vector<std::string>>& rows) {
    if (!in_.is_open()) {
        std::cout << "nothing to read ... " << std::endl;
        return 1;
    }
    // Rows are appended after whatever rows already holds, and a blank line gives an empty row; "a
    // b\tc" gives three words.
    for (std::string line; std::getline(in_, line);) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;) row.push_back(word);
        rows.push_back(std::move(row));
    }
    return 0;
}
