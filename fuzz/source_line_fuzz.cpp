// Fuzzes the collector's source-line parsers: iptr and pbx lines with formats taken from the
// input.  Bad escapes may raise the splitter's error; nothing else may go wrong.
#include <boost/tokenizer.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "feedcollect/feedcollect.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    WYN::Logger::instance()->set_stream(7, "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input: delimiter, quote, then line, date format, time format, duration format split at LF.
    if (size < 2)
        return 0;
    std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t end = rest.find('\n', start);
        parts.push_back(
            rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos || parts.size() == 4)
            break;
        start = end + 1;
    }
    parts.resize(4);
    const std::string line = parts[0].substr(0, parts[0].find('\0'));

    pbx_pos pos;
    pos.pbx_delimiter = std::string(1, static_cast<char>(data[0]));
    if (data[1] != 0)
        pos.pbx_quote = std::string(1, static_cast<char>(data[1]));
    pos.pbx_time = data[0] % 8 - 2;
    pos.pbx_accounting_code = data[1] % 8 - 2;
    try {
        std::vector<TelRecord> tel;
        feedcollect::parse_pbx(line, tel, pos, parts[1], parts[2], parts[3]);
    } catch (const boost::escaped_list_error&) {
    }
    try {
        std::vector<IptrRecord> iptr;
        feedcollect::parse_iptr(line, iptr);
    } catch (const boost::escaped_list_error&) {
    }
    time_t when = 0;
    feedcollect::parse_date_time(parts[1], line, parts[2], parts[3], when);
    int seconds = 0;
    feedcollect::parse_duration(parts[1], line, seconds);
    return 0;
}
