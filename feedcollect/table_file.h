// A reader of whitespace-separated text tables: one row per line, split at whitespace.
#pragma once

#include <fstream>
#include <string>
#include <vector>

class TableFile {
  public:
    explicit TableFile(const std::string& path);

    // Appends one row per remaining line; 0 at the end of the file, or 1 (after printing
    // "nothing to read ... ") when the file is not open.
    int read_rows(std::vector<std::vector<std::string>>& rows);

  private:
    std::ifstream in_;
};
