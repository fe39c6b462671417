// Cmd: the base of every web command. A command runs on its parsed XML template and writes
// its data below the template's output node in a few fixed shapes that basic.xslt knows how to
// show (values, rows of cells, a row of named values, the account list, the period selectors).
// Every element text is stored escaped, so text from the core cannot add markup.
#pragma once

#include <libxml/tree.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace WYN {

class CgiParams;
class DexoClient;
class Page;

// A table cell with an optional link target (empty: no link).
struct LinkCell {
    std::string value;
    std::string link;
};

// A table cell with its optional column span and alignment (empty: attribute left out).
struct TableCell {
    std::string value;
    std::string row_cols;
    std::string align_param = "left";
};

class Cmd {
  public:
    Cmd() = default;
    Cmd(const Cmd&) = delete;
    Cmd& operator=(const Cmd&) = delete;

    // Registers this object under the class's command name and template file.
    virtual int register_self() = 0;
    // Fills doc (null when the command has no template or it could not be parsed). 0 or more:
    // the page is rendered from doc; negative: the command set its own headers or response.
    virtual int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) = 0;
    virtual ~Cmd() = default;

    // Times and periods
    // out := the local time of *t as "HH:MM:SS d/m/yyyy".
    void format_time(const time_t* t, std::string& out);
    // The report period of the s_* and e_* parameters; -1 and -1 without s_hour.
    void get_period(CgiParams& params, time_t& start, time_t& end);
    std::string service_type_name(int type);

    // Whether a chosen period's start and end both lie within the core's 32-bit times, from
    // 1970 to 2038-01-19 03:14:07 UTC; true when no period is chosen.
    static bool period_fits(CgiParams& params);
    // The period frame of the report pages. Without a chosen period: the date lists of the
    // current month and the data "data_invisible" = "_YES_"; false, and the core is not to be
    // called. A period that does not fit (period_fits) gets the same and error="ERROR" on
    // parent. With one that fits: add_period of it; true.
    bool add_period_frame(CgiParams& params, time_t& start, time_t& end, xmlNodePtr parent);
    // The date lists set to start and end, then the data "cur_period_start" and
    // "cur_period_end" (format_time of each).
    void add_period(time_t start, time_t end, xmlNodePtr parent);

    // Request parameters
    // The parameter's text; empty when it is absent.
    static std::string param(CgiParams& params, const char* name);
    // Whether a new password holds one of the characters the core refuses: " % ' / : ; \.
    static bool bad_new_password(const std::string& password);

    // Page shapes, each appended to parent
    // <data><var>var</var><value>...</value>...</data>
    void add_data(const std::vector<std::string>& values, const char* var, xmlNodePtr parent);
    // Per row: <row><row_name/><row_params><param_value/>...</row_params></row>
    void add_rows(const std::vector<std::vector<std::string>>& rows, const char* row_name,
                  xmlNodePtr parent);
    void add_link_rows(const std::vector<std::vector<LinkCell>>& rows, const char* row_name,
                       xmlNodePtr parent);
    void add_table_rows(const std::vector<std::vector<TableCell>>& rows, const char* row_name,
                        xmlNodePtr parent);
    // One row with a <row_params><param_name/><param_value/></row_params> per entry, in name
    // order.
    void add_named_row(const std::map<std::string, std::string>& values, const char* row_name,
                       xmlNodePtr parent);
    // <accounts><accounts_list>id</accounts_list>...</accounts>, current marked selected="1".
    void add_accounts(const std::vector<int>& ids, int current, xmlNodePtr parent);
    // The period selectors; a null start means the current month up to now.
    void add_dates(const struct tm* start, const struct tm* end, xmlNodePtr parent);

    // The first node that xpath finds in doc, null when there is none (or doc is null).
    static xmlNodePtr find_node(xmlDocPtr doc, const char* xpath);
    // The output node of the self-service and card commands: "/WYN/db".
    static xmlNodePtr db_node(xmlDocPtr doc) { return find_node(doc, "/WYN/db"); }
    // Marks the output node as failed: error="ERROR".
    static void set_error(xmlNodePtr node);
    // A count read from the core's answer; a negative count, or one above a limit above 0 (the
    // most that was asked for), is a broken answer: throws 74, before any item it counts is read.
    static int checked_count(int n, int limit = 0);
    // Ends the call whose answer was read. An answer that did not end cleanly (end_call not 0:
    // the core hung up, ended it with another packet, or the wait ran out) is no good answer,
    // whatever it held: throws end_call's code, as a read that failed does.
    static void end_answer(DexoClient& client);

    // Requests that ask the core to do something
    // What a page knows of such a request: it never left (a value that one packet cannot
    // carry, no link, the call refused), its answer ended, or it went out and its answer did
    // not end cleanly, so whether the core did it is not known.
    enum class Sent { never_left, ended, not_ended };
    // Runs put (the request's puts, which come before the call), calls function_id, sends the
    // parameters, runs read (what the page takes of the answer, when given) and ends the
    // answer. Every exception is caught. not_ended marks parent as failed (set_error); code,
    // when given, is set to the int thrown (-1 for another exception, 0 when none was).
    static Sent send_request(DexoClient& client, int function_id, xmlNodePtr parent,
                             const std::function<void()>& put,
                             const std::function<void()>& read = nullptr, int* code = nullptr);

  protected:
    // Month names by month number 0 to 11, filled by add_dates.
    std::map<int, std::string> months_;
};

}  // namespace WYN
