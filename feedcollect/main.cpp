// feedcollect: reads a file of usage lines and sends them, as "iptr" records to the billing core
// or as RADIUS accounting Start/Stop pairs, by the configuration's data_source.
#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "feedcollect/feedcollect.h"
#include "framework/logger.h"
#include "framework/standard_descriptors.h"
#include "framework/wyn_config.h"

namespace {

// read_line keeps up to two characters beyond this so that a trailing CR, or a CR pair at the end
// of the input, can still be stripped before the length is judged: 2047 characters plus CR LF
// pass, while 2048 characters plus CR LF leave 2048 and are refused.
constexpr size_t kLineLimit = 2047;  // characters a source line may hold

// The collector and its configuration live until the process ends.
WYN::WYNConfig* g_config = nullptr;
feedcollect* g_collector = nullptr;

// Logs under an empty facility name with printf-style arguments; the overload below takes a bare
// text, so a '%' inside it is printed rather than read as a directive.
template <typename... Args>
void log_main(int level, const char* format, Args... args) {
    WYN::log_named(WYN::Logger::instance(), level, "", format, args...);
}
void log_main(int level, const char* text) {
    WYN::log_named(WYN::Logger::instance(), level, "", "%s", text);
}

// Serves both -v, after which main returns 0, and an unknown option or missing argument, after
// which main returns 1.
void print_usage() {
    std::printf(
        "Kalvo WYN billing system unified data collector module. Compile date: %s %s Version: "
        "%s\n",
        __DATE__, __TIME__, "5.2.1-007-update12-centos5");
    std::printf("usage: %s \n", "feedcollect");
    std::printf(
        "\t[-c config_path]\tPath to config file. Default is /kalvo/wyn5/feedcollect.cfg\n");
    std::printf(
        "\t[-s data_source_path]\tPath to file with source data. Default is "
        "/kalvo/wyn5/source.dat\n");
    std::printf("\t[-d]\t\t\tDebug mode: all log messages go to console\n");
    std::printf("\t[-n]\t\t\tSent RADIUS accounting without receiveing reply with default delay\n");
    std::printf(
        "\t[-t delay]\t\tSend RADIUS accounting without receiveing reply with specified delay in "
        "microseconds\n");
    std::printf("\t[-v]\t\t\tVersion info\n");
    std::fflush(stdout);
}

// Callers treat an empty result as "not set": the default is kept, or the branch is skipped.
std::string config_value(const char* key) {
    std::string value;
    g_config->get_value(key, value);
    return value;
}

// Keeps the column's default when the key is missing or empty; otherwise atoi is used, so text
// that is not a number gives column 0.
void read_column(const char* key, int& column) {
    const std::string value = config_value(key);
    if (!value.empty())
        column = std::atoi(value.c_str());
}

// One source line: false at the end of the input.  too_long is set for a line of more than
// kLineLimit characters, whose text is then not kept beyond the limit; error keeps the errno of
// the first read that failed.
bool read_line(FILE* in, std::string& line, bool& too_long, int& error) {
    line.clear();
    too_long = false;
    int c;
    bool any = false;
    bool newline = false;
    // The whole line is consumed even past the limit, so the next call starts at the next line;
    // characters beyond kLineLimit+2 only set too_long and are dropped.
    while ((c = getc_unlocked(in)) != EOF) {
        any = true;
        if (c == '\n') {
            newline = true;
            break;
        }
        if (line.size() < kLineLimit + 2) {
            line.push_back(static_cast<char>(c));
        } else {
            too_long = true;
        }
    }
    // Only the first failing read's errno is kept, because error is written only while it is still
    // 0; main reports it once the loop ends.
    if (c == EOF && std::ferror(in) && error == 0)
        error = errno;
    // Nothing read at all means end of input; a last line without a newline still counts as a
    // line.
    if (!any)
        return false;
    // The line ending: LF or CR, and before it one more LF or CR.
    if (!newline && !line.empty() && line.back() == '\r')
        line.pop_back();
    if (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    // A line that still holds kLineLimit+1 or kLineLimit+2 characters after the ending is stripped
    // is over the limit too.
    if (line.size() > kLineLimit)
        too_long = true;
    // For example "ab\0cd" becomes "ab".
    const size_t nul = line.find('\0');
    if (nul != std::string::npos)
        line.resize(nul);
    return true;
}

// Closes the source unless it is stdin or was never opened, and passes the status through, so each
// exit can be written as one return.
int finish(FILE* source, int status) {
    if (source != nullptr && source != stdin)
        std::fclose(source);
    return status;
}

}  // namespace

// Order: options, configuration, log level and streams, port check, collector, RADIUS setup for
// pbx, then the source; a failure in any step before the loop returns 1.
int main(int argc, char** argv) {
    WYN::open_closed_standard_descriptors();
    std::string config_path = "/kalvo/wyn5/feedcollect.cfg";
    std::string source_path = "/kalvo/wyn5/source.dat";
    unsigned pause = 0;
    bool console = false;

    int option;
    while ((option = getopt(argc, argv, "dvnt:c:s:")) != -1) {
        switch (option) {
            case 'c':
                config_path = optarg;
                break;
            case 's':
                source_path = optarg;
                break;
            case 'd':
                console = true;
                break;
            case 'n':
                // The smallest pause, 50 microseconds; any nonzero pause also puts the RADIUS
                // socket into no-reply mode below.
                pause = 50;
                break;
            case 't': {
                const int delay = std::atoi(optarg);
                // A value under 50, including a negative one or text that atoi reads as 0, is
                // raised to 50, so -t always selects no-reply mode.
                pause = delay < 50 ? 50u : static_cast<unsigned>(delay);
                break;
            }
            case 'v':
                print_usage();
                return 0;
            default:  // an unknown option or a missing argument
                print_usage();
                return 1;
        }
    }

    WYN::Logger* logger = WYN::Logger::instance();
    g_config = new WYN::WYNConfig(config_path);

    const std::string data_source = config_value("data_source");
    const std::string log_level = config_value("log_level");
    if (!log_level.empty()) {
        int level = std::atoi(log_level.c_str());
        // Clamped to 0..3: "7" gives 3, "-2" gives 0, and text that is not a number gives 0.
        level = level < 0 ? 0 : (level > 3 ? 3 : level);
        logger->set_level(level);
    }
    // With -d the streams stay where the logger has them, so messages go to the console.
    if (!console) {
        const struct {
            const char* key;
            unsigned index;
        } streams[] = {{"log_file_critical", 2}, {"log_file_main", 6}, {"log_file_debug", 7}};
        for (const auto& s : streams) {
            const std::string path = config_value(s.key);
            if (!path.empty())
                logger->set_stream(s.index, path.c_str(), 1);
        }
    }

    // For such a source the collector is still built and every line is read, logged at level 7 and
    // counted, but nothing is parsed or sent.
    if (data_source != "pbx" && data_source != "iptr")
        log_main(4, "data_source <%s> is neither \"iptr\" nor \"pbx\": lines are only logged",
                 data_source.c_str());
    // A port number beyond 16 bits would wrap to another port.
    const char* port_key = data_source == "pbx" ? "radius_port" : "core_port";
    const std::string port_text = config_value(port_key);
    if (!port_text.empty()) {
        // strtol stops at the first character that is not a digit, so "80x" passes as 80, while
        // "x" reads as 0 and is refused.
        const long port = std::strtol(port_text.c_str(), nullptr, 10);
        if (port < 1 || port > 65535) {
            log_main(3, "%s <%s> is not a port number from 1 to 65535", port_key,
                     port_text.c_str());
            return 1;
        }
    }

    FILE* source = nullptr;
    int line_count = 0;
    try {
        g_collector = new feedcollect(g_config);

        pbx_pos pos;
        std::string duration_format, date_format, time_format;
        if (data_source == "pbx") {
            // Without a secret requests go out unauthenticated and replies cannot be checked;
            // a host name would silently send nothing.  Both stop the run before it starts.
            if (g_collector->radius_secret().empty()) {
                log_main(3, "radius_secret is not set: RADIUS accounting needs the shared secret");
                return 1;
            }
            in_addr server;
            if (inet_aton(g_collector->radius_dst_host().c_str(), &server) == 0) {
                log_main(3, "radius_dst_host <%s> is not a dotted IPv4 address",
                         g_collector->radius_dst_host().c_str());
                return 1;
            }
            // Each column keeps pbx_pos's default when its key is absent.
            read_column("pbx_called_sid", pos.pbx_called_sid);
            read_column("pbx_calling_sid", pos.pbx_calling_sid);
            read_column("pbx_duration", pos.pbx_duration);
            duration_format = config_value("pbx_duration_format");
            read_column("pbx_session_id", pos.pbx_session_id);
            read_column("pbx_date_time", pos.pbx_date_time);
            date_format = config_value("pbx_date_format");
            read_column("pbx_time", pos.pbx_time);
            time_format = config_value("pbx_time_format");
            read_column("pbx_accounting_code", pos.pbx_accounting_code);
            std::string text = config_value("pbx_delimiter");
            if (!text.empty())
                pos.pbx_delimiter = text;
            text = config_value("pbx_quote");
            if (!text.empty())
                pos.pbx_quote = text;
            log_main(7,
                     "pbx_pos.pbx_called_sid <%d> pbx_pos.pbx_calling_sid <%d> "
                     "pbx_pos.pbx_duration <%d> pbx_pos.pbx_session_id <%d> "
                     "pbx_pos.pbx_date_time <%d> pbx_quote <%s> pbx_pos.pbx_delimiter <%s>",
                     pos.pbx_called_sid, pos.pbx_calling_sid, pos.pbx_duration, pos.pbx_session_id,
                     pos.pbx_date_time, pos.pbx_quote.c_str(), pos.pbx_delimiter.c_str());
            Radius::RadiusSocket& socket = g_collector->radius_socket();
            socket.open();
            // Set before start, so the socket runs without replies from the outset, in line with
            // send_tel, which awaits none when a pause is given.
            if (pause != 0)
                socket.set_no_reply();
            socket.start();
        }

        // "-" reads standard input, which finish then leaves open.
        if (source_path == "-") {
            source = stdin;
        } else {
            source = std::fopen(source_path.c_str(), "r");
            if (source == nullptr) {
                log_main(3, "Error opening file <%s>", source_path.c_str());
                return 1;
            }
        }

        const time_t started = std::time(nullptr);
        std::string line;
        bool too_long = false;
        int read_error = 0;
        while (read_line(source, line, too_long, read_error)) {
            // A refused line is counted as given up and never parsed.
            if (too_long) {
                log_main(3, "Line %d refused: longer than %d characters", line_count + 1,
                         static_cast<int>(kLineLimit));
                g_collector->count_given_up();
            } else {
                log_main(7, "Count <%d> Processing line <%s> size <%d>", line_count, line.c_str(),
                         static_cast<int>(line.size()));
                if (data_source == "pbx") {
                    std::vector<TelRecord> records;
                    // A line the field splitter rejects raises boost::escaped_list_error, a
                    // std::runtime_error, which ends the whole run through the std::exception
                    // handler.
                    if (feedcollect::parse_pbx(line, records, pos, date_format, time_format,
                                               duration_format) != 0)
                        g_collector->count_given_up();
                    if (!records.empty())
                        g_collector->send_tel(records, pause);
                } else if (data_source == "iptr") {
                    std::vector<IptrRecord> records;
                    if (feedcollect::parse_iptr(line, records) != 0)
                        g_collector->count_given_up();
                    // send_iptr throws send_unifException on any failure, which ends the run
                    // instead of skipping the line.
                    if (!records.empty())
                        g_collector->send_iptr(records);
                }
            }
            // line_count counts every line read, refused ones included; the 100-microsecond sleep
            // spaces out the lines.
            ++line_count;
            usleep(100);
        }
        // A source that opened but could not be read to its end (a directory, an I/O error)
        // must not pass for a complete one.
        const int given_up = g_collector->given_up();
        if (read_error != 0)
            log_main(3, "Error reading file <%s> after %d lines: %s", source_path.c_str(),
                     line_count, std::strerror(read_error));
        log_main(7, "Lines sent:<%d> working time:<%d> sec given up:<%d>", line_count,
                 static_cast<int>(std::time(nullptr) - started), given_up);
        // Status 1 when any record was given up or the read failed, else 0: ten lines with one
        // parse failure end with status 1.
        return finish(source, given_up > 0 || read_error != 0 ? 1 : 0);
    } catch (const send_unifException&) {
        log_main(3, "Run ended at line %d: the records could not be sent to wyn5_core",
                 line_count + 1);
    } catch (int code) {
        log_main(3, "Run ended at line %d: error %d", line_count + 1, code);
    } catch (const std::exception& e) {
        log_main(3, "Run ended at line %d: %s", line_count + 1, e.what());
    }
    // Every exception path closes the source and exits with 1.
    return finish(source, 1);
}
