// The process-wide logger.  A line is the 9-character level prefix, the local time
// ("%b %d %T "), the message and a newline; the same bytes go to every destination.  Three
// streams (critical, main, debug) are addressed by the indices 0-2, 3-6 and 7; lines of levels
// 0 to 2 are also handed to the alert logger.  Created on first use and never destroyed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "framework/lock.h"
#include "framework/mod_top.h"

namespace WYN {

class SmtpLogger;

enum LogLevel : int {
    L_EMERG = 0,
    L_ALERT = 1,
    L_CRIT = 2,
    L_ERROR = 3,
    L_WARN = 4,
    L_NOTICE = 5,
    L_INFO = 6,
    L_DEBUG = 7,
    L_TRACE = 8,
    L_STATS = 9,
};

// The line prefix of a level; levels outside 0 to 9 are clamped into that range.
const char* level_prefix(int level);

class Logger : public ModTop {
  public:
    static Logger* instance();

    // Attaches the file at path (opened for appending) to the stream of index and returns it.
    // An index above 7 does nothing; an empty path only sets the stream's enabled flag; a file
    // that cannot be opened is logged at level 2 and leaves the stream as it was.  Null then.
    FILE* set_stream(unsigned index, const char* path, int enable);
    // Main stream threshold T: the main stream takes levels 0 to T + 3.  0.
    int set_level(int threshold);
    // Size-based rotation; size_limit is set only when above 0.  0.
    int set_rotation(bool enable, int count, int64_t size_limit);
    // Forwarded to the alert logger; 22 without one.
    int set_mail_sender(const char* sender);
    int set_mail_recipient(const char* recipient);
    int set_mail_hostname(const char* hostname);
    int set_mail_relay(const char* host);

    // Logs one line of the expanded format; 0, or 12 when it cannot be allocated.
    int write(int level, const char* format, va_list args);
    // The same with "name: " written literally before the expanded format.
    int write_named(int level, const char* name, const char* format, va_list args);
    // Opens every attached path again (after a rehash); reopened critical and main streams are
    // enabled.  0.
    int reopen();

    SmtpLogger* alert_logger();
    // Replaces the alert logger, taking ownership of the new one (the old one is deleted).
    void set_alert_logger(SmtpLogger* alert_logger);

    // The stream that an index addresses: its file, path and enabled flag (debug: always).
    FILE* stream_file(unsigned index);
    std::string stream_path(unsigned index);
    bool stream_enabled(unsigned index);
    int level();

    virtual ~Logger();

  private:
    Logger();

    // REQUIRES: lock_ held.  Rotates the files that have grown past the limit; true when any did.
    bool rotate_due_streams();
    void rotate_path(const std::string& path);
    // REQUIRES: lock_ held.  now as local time, "%b %d %T ".
    const std::string& local_stamp(time_t now);
    // REQUIRES: lock_ held.  Closes file unless it is standard output or error or another stream
    // still writes to it.
    void close_unshared(FILE* file, int slot);

    bool rotation_enabled_ = false;
    int rotation_count_ = -1;
    int64_t rotation_limit_ = 10485760;
    Mutex lock_;
    std::unique_ptr<SmtpLogger> alert_logger_;
    // Slots: 0 critical, 1 main, 2 debug.
    FILE* files_[3];
    std::string paths_[3];
    bool critical_enabled_ = false;
    bool main_enabled_ = false;
    int threshold_ = 3;
    // The last local_stamp and what it was made from.
    std::string stamp_;
    time_t stamp_time_ = -1;
    long stamp_zone_ = 0;
    int stamp_daylight_ = 0;
    const char* stamp_names_[2] = {nullptr, nullptr};
};

// Logs "module: " and the expanded format through the process-wide Logger (the first argument
// is not consulted).  The module name is literal text.
int log_named(Logger* logger, int level, const char* module, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Logs "facility name: " and the expanded format.
int log_facility(LogFacility* facility, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Logs the call stack at level 8: "Obtained %i stack frames." and one line per frame, through
// module "trace" or the given facility.
void dump_backtrace();
void dump_facility_backtrace(LogFacility* facility);

}  // namespace WYN
