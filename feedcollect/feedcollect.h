// The collector: reads usage lines, turns them into records and sends them, as "iptr" records
// to the billing core over Dexo or as RADIUS Accounting-Request Start/Stop pairs.  The source-line
// and time parsers are part of the class; they use nothing of it but the "UNIF" log facility.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "feedcollect/records.h"
#include "framework/log_facility.h"

class feedcollect : public WYN::LogFacility {
  public:
    // Source-line parsing.  Each appends at most one record and returns 0; a line that the field
    // splitter rejects (a bad backslash escape) raises boost::escaped_list_error.
    static int parse_iptr(const std::string& line, std::vector<IptrRecord>& records);
    static int parse_pbx(const std::string& line, std::vector<TelRecord>& records, pbx_pos& pos,
                         const std::string& date_format, const std::string& time_format,
                         const std::string& duration_format);

    // Removes blanks and tabs at both ends in place, unless the field is made of nothing else;
    // returns the result.
    static std::string trim(std::string& field);
    // "9:5:3.000 UTC Mon Jan 5 2009": local time without leading zeros.
    static std::string format_setup_time(time_t when);
    // Cuts a format or a value into digit runs, "%x%y" directive runs and other runs.
    static void split_format(const std::string& text, std::vector<std::string>& tokens);
    // Fills the places that the format tokens name from the value tokens (same count); 0.
    static int apply_format(const std::vector<std::string>& format,
                            const std::vector<std::string>& value, int& year, int& month, int& day,
                            int& hour, int& minute, int& second, std::string& zone);
    // 1 when date and time parse with hour and minute given, else 0; result is set either way.
    static int parse_date_time(const std::string& date_format, const std::string& date_text,
                               const std::string& time_format, const std::string& time_text,
                               time_t& result);
    // 1 and the seconds on success; 0 with seconds unchanged on failure.
    static int parse_duration(const std::string& format, const std::string& text, int& seconds);

  private:
    static WYN::LogFacility& parser_facility();
};
