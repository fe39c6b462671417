// The process-wide logger: line format, routing, stream files and their rotation.
#include "framework/logger.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>

#include "framework/smtp_logger.h"

namespace WYN {

namespace {

// Each prefix is 9 characters and is indexed by the clamped level; together with the 16-character
// time stamp this is why a message starts at offset 25.
const char* const kPrefixes[10] = {"*EMERG : ", "*ALERT : ", "*CRIT  : ", " ERROR : ", " Warn  : ",
                                   " Notice: ", " Info  : ", "?Debug : ", "?Trace : ", "-Stats : "};

int clamp_level(int level) {
    // Example: 12 becomes 9 ("-Stats : ") and -4 becomes 0 ("*EMERG : ").
    return level < 0 ? 0 : (level > 9 ? 9 : level);
}

// Serialises the writing of single lines.  Never destroyed, so that a thread still logging
// while the process exits finds it alive.
Mutex& line_mutex() {
    static Mutex* mutex = new Mutex;
    return *mutex;
}

int slot_of(unsigned index) {
    // Maps a stream index to its slot: 0-2 to 0 (critical), 3-6 to 1 (main), 7 to 2 (debug); for
    // example 4 gives 1. Callers reject indices above 7 first.
    return index <= 2 ? 0 : (index <= 6 ? 1 : 2);
}

bool is_standard(FILE* file) {
    // Null counts as standard too, so close_unshared never passes it to fclose and rotation never
    // inspects it.
    return file == nullptr || file == stdout || file == stderr;
}

// Appends the expansion of format to out; false when the format cannot be expanded.  Most
// lines fit the stack buffer and are expanded once.
bool append_formatted(std::string& out, const char* format, va_list args) {
    char buffer[1024];
    va_list first;
    // args is read twice (measuring, then filling), so each pass works on its own copy.
    va_copy(first, args);
    int length = vsnprintf(buffer, sizeof buffer, format, first);
    va_end(first);
    if (length < 0) {
        return false;
    }
    // vsnprintf returns the length without the terminator: 1023 characters fit the 1024-byte
    // buffer, while 1024 or more take the second pass.
    if (static_cast<size_t>(length) < sizeof buffer) {
        out.append(buffer, static_cast<size_t>(length));
        return true;
    }
    size_t start = out.size();
    // One extra byte gives vsnprintf room for its terminator; the resize below trims it off again.
    out.resize(start + static_cast<size_t>(length) + 1);
    va_list fill;
    va_copy(fill, args);
    vsnprintf(&out[start], static_cast<size_t>(length) + 1, format, fill);
    va_end(fill);
    out.resize(start + static_cast<size_t>(length));
    return true;
}

void write_log_line(FILE* file, const std::string& line) {
    if (file == nullptr) {
        return;
    }
    // Held for the write and the flush of a single line; the flush puts every line into the file
    // at once, where readers of the file see it.
    MutexLock hold(line_mutex());
    fwrite(line.data(), 1, line.size(), file);
    fflush(file);
}

bool path_exists(const std::string& path) {
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &status) == 0;
}

// Moves from to to unless to exists; false when it does (or the move fails).
bool move_without_replacing(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Any other failure, EEXIST included, is reported with errno as renameat2 left it; rotate_path
    // reads errno to decide whether to try another name.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // The file system cannot refuse a replacement itself.
    if (path_exists(to)) {
        // Set so that the caller's EEXIST loop goes on to the next counter.
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

// Without it a sender thread still waiting to mail would end with the process and its alert
// lines with it: the very lines of a program that fails at start and exits at once.
void finish_alerts_at_exit() {
    // alert_logger takes lock_, so this must not run while lock_ is held.
    SmtpLogger* alerts = Logger::instance()->alert_logger();
    if (alerts != nullptr) {
        alerts->finish();
    }
}

}  // namespace

const char* level_prefix(int level) {
    return kPrefixes[clamp_level(level)];
}

Logger* Logger::instance() {
    // The pointer is never deleted, so the atexit handler and late loggers still find the
    // instance.
    static Logger* logger = new Logger;
    return logger;
}

Logger::Logger() : ModTop("WYN5 Logger", "logger"), alert_logger_(new SmtpLogger) {
    // All three slots start on standard error with empty paths and both flags false; the debug
    // slot has no flag and is reported as enabled.
    files_[0] = files_[1] = files_[2] = stderr;
    alert_logger_->set_relay("localhost", 25);
    alert_logger_->set_recipient("");
    alert_logger_->set_sender("");
    alert_logger_->set_hostname("");
    // The constructor runs once for the single instance, so the handler is registered once.
    std::atexit(&finish_alerts_at_exit);
}

Logger::~Logger() {
    MutexLock hold(lock_);
    for (int slot = 0; slot < 3; ++slot) {
        // Resetting each slot to stderr right after its check lets a handle shared by two slots
        // close once: slot 0 sees slot 1 still using it and skips, then slot 1 sees slot 0 on
        // stderr and closes it.
        close_unshared(files_[slot], slot);
        files_[slot] = stderr;
    }
}

void Logger::close_unshared(FILE* file, int slot) {
    if (is_standard(file)) {
        return;
    }
    // Slots share a handle after a rotation has given several slots on one path the same reopened
    // file.
    for (int other = 0; other < 3; ++other) {
        if (other != slot && files_[other] == file) {
            return;
        }
    }
    fclose(file);
}

FILE* Logger::set_stream(unsigned index, const char* path, int enable) {
    if (index > 7) {
        return nullptr;
    }
    int slot = slot_of(index);
    // An empty path only sets a flag; slot 2 has none, so set_stream(7, "", 0) changes nothing.
    if (path == nullptr || *path == '\0') {
        MutexLock hold(lock_);
        if (slot == 0) {
            critical_enabled_ = enable != 0;
        } else if (slot == 1) {
            main_enabled_ = enable != 0;
        }
        return nullptr;
    }
    // Each call opens its own handle, even for a path another slot already has open.
    FILE* file = fopen(path, "a");
    if (file == nullptr) {
        // Logged at level 2 with the prefix of the index given (index 7 gives "?Debug : "); lock_
        // is not held here because write_named takes it.
        log_facility(this, L_CRIT, "Unable to open `%s' stream: %s", level_prefix(index), path);
        return nullptr;
    }
    {
        MutexLock hold(lock_);
        FILE* previous = files_[slot];
        // The new file goes in before the close so that close_unshared's scan of the other slots
        // sees this slot's new handle, not the old one.
        files_[slot] = file;
        close_unshared(previous, slot);
        // The path is kept for reopen and for rotation; a stream without a path is never rotated.
        paths_[slot] = path;
        if (slot == 0) {
            critical_enabled_ = enable != 0;
        } else if (slot == 1) {
            main_enabled_ = enable != 0;
        }
    }
    // Written after the lock is released, through write_named, and so also onto the new file when
    // it is the debug stream or an enabled main one.
    log_facility(this, L_INFO, "New `%s' stream: %s", level_prefix(index), path);
    return file;
}

int Logger::set_level(int threshold) {
    MutexLock hold(lock_);
    threshold_ = threshold;
    return 0;
}

int Logger::set_rotation(bool enable, int count, int64_t size_limit) {
    MutexLock hold(lock_);
    rotation_enabled_ = enable;
    // 0 deletes the file on rotation, a negative count moves it to a time-stamped name, a positive
    // count keeps that many numbered files.
    rotation_count_ = count;
    // A size_limit of 0 or below keeps the previous limit, as in set_rotation(false, 3, 0).
    if (size_limit > 0) {
        rotation_limit_ = size_limit;
    }
    return 0;
}

int Logger::set_mail_sender(const char* sender) {
    SmtpLogger* mail = alert_logger();
    return mail != nullptr ? mail->set_sender(sender) : 22;
}

int Logger::set_mail_recipient(const char* recipient) {
    SmtpLogger* mail = alert_logger();
    return mail != nullptr ? mail->set_recipient(recipient) : 22;
}

int Logger::set_mail_hostname(const char* hostname) {
    SmtpLogger* mail = alert_logger();
    return mail != nullptr ? mail->set_hostname(hostname) : 22;
}

int Logger::set_mail_relay(const char* host) {
    SmtpLogger* mail = alert_logger();
    return mail != nullptr ? mail->set_relay(host, 25) : 22;
}

SmtpLogger* Logger::alert_logger() {
    MutexLock hold(lock_);
    return alert_logger_.get();
}

void Logger::set_alert_logger(SmtpLogger* alert_logger) {
    std::unique_ptr<SmtpLogger> previous;
    {
        MutexLock hold(lock_);
        // The old logger is moved into previous, so it is destroyed when previous leaves scope,
        // after lock_ has been released.
        previous = std::move(alert_logger_);
        alert_logger_.reset(alert_logger);
    }
}

FILE* Logger::stream_file(unsigned index) {
    MutexLock hold(lock_);
    return index > 7 ? nullptr : files_[slot_of(index)];
}

std::string Logger::stream_path(unsigned index) {
    MutexLock hold(lock_);
    return index > 7 ? std::string() : paths_[slot_of(index)];
}

bool Logger::stream_enabled(unsigned index) {
    MutexLock hold(lock_);
    if (index > 7) {
        return false;
    }
    int slot = slot_of(index);
    // The debug slot has no flag and always reports true.
    return slot == 0 ? critical_enabled_ : (slot == 1 ? main_enabled_ : true);
}

int Logger::level() {
    MutexLock hold(lock_);
    return threshold_;
}

int Logger::write(int level, const char* format, va_list args) {
    return write_named(level, nullptr, format, args);
}

int Logger::write_named(int level, const char* name, const char* format, va_list args) {
    level = clamp_level(level);
    try {
        // The caller's text is expanded once; every destination receives the same bytes.
        std::string message;
        // The name is appended as text, never used as a format, so a name such as "100%s" is
        // written unchanged.
        if (name != nullptr) {
            message = name;
            message += ": ";
        }
        // Without a format the message is only the name; a format that vsnprintf rejects is
        // appended literally instead.
        if (format != nullptr && !append_formatted(message, format, args)) {
            message += format;
        }
        std::string line;
        // 26 is the 9-character prefix, the 16-character stamp and the newline.
        line.reserve(message.size() + 26);
        line = kPrefixes[level];

        // lock_ is held from here to the last write, so counting, rotation, the stamp and every
        // destination see one line at a time.
        MutexLock hold(lock_);
        // Levels 0-3 count as errors and 4-9 as events, one count per line.
        if (level <= 3) {
            count_error();
        } else {
            count_event();
        }
        // Rotation runs before the write, so the line that pushes a file over the limit still goes
        // into it, and the next line finds the file due and starts the fresh one.
        rotate_due_streams();

        line += local_stamp(time(nullptr));
        line += message;
        line += '\n';

        // The debug stream takes every level; write_log_line skips a null file.
        write_log_line(files_[2], line);
        if (critical_enabled_ && level <= 2) {
            write_log_line(files_[0], line);
        }
        // With threshold 3 the main stream takes levels 0-6; with 0, levels 0-3; with 6, all
        // levels.
        if (main_enabled_ && level - threshold_ <= 3) {
            write_log_line(files_[1], line);
        }
        if (level <= 2 && alert_logger_ != nullptr) {
            // The alert logger gets the message without prefix or time.
            alert_logger_->queue_text(message);
        }
    } catch (const std::bad_alloc&) {
        return 12;
    }
    return 0;
}

const std::string& Logger::local_stamp(time_t now) {
    // Lines come many a second: the text is made again for a new second or a new time zone.
    if (now != stamp_time_ || timezone != stamp_zone_ || daylight != stamp_daylight_ ||
        tzname[0] != stamp_names_[0] || tzname[1] != stamp_names_[1]) {
        char stamp[32];
        struct tm local;
        localtime_r(&now, &local);
        // "%b %d %T " is always 16 characters, for example "Mar 05 14:03:09 "; strftime returns 0
        // if the text did not fit the 32 bytes.
        size_t length = strftime(stamp, sizeof stamp, "%b %d %T ", &local);
        stamp_.assign(stamp, length);
        stamp_time_ = now;
        stamp_zone_ = timezone;
        stamp_daylight_ = daylight;
        stamp_names_[0] = tzname[0];
        stamp_names_[1] = tzname[1];
    }
    return stamp_;
}

int Logger::reopen() {
    // The paths are copied under lock_ and set_stream is called after it is released, because
    // set_stream takes lock_ itself.
    std::string paths[3];
    {
        MutexLock hold(lock_);
        for (int slot = 0; slot < 3; ++slot) {
            paths[slot] = paths_[slot];
        }
    }
    // One index per slot; their prefixes ("*CRIT  : ", " Info  : ", "?Debug : ") appear in the
    // "New stream" lines.
    const unsigned indices[3] = {2, 6, 7};
    for (int slot = 0; slot < 3; ++slot) {
        if (!paths[slot].empty()) {
            // Reopened with enable 1, so a critical or main stream that was disabled becomes
            // enabled.
            set_stream(indices[slot], paths[slot].c_str(), 1);
        }
    }
    return 0;
}

bool Logger::rotate_due_streams() {
    if (!rotation_enabled_) {
        return false;
    }
    bool due[3] = {false, false, false};
    bool any = false;
    for (int slot = 0; slot < 3; ++slot) {
        // A stream that fell back to standard error no longer writes to its path's file.
        if (paths_[slot].empty() || is_standard(files_[slot])) {
            continue;
        }
        struct stat status;
        // Due only when strictly larger than the limit; an fstat failure leaves the slot as it is.
        if (fstat(fileno(files_[slot]), &status) == 0 && status.st_size > rotation_limit_) {
            due[slot] = any = true;
        }
    }
    if (!any) {
        return false;
    }
    // A handle shared with a due stream goes with it.
    for (int slot = 0; slot < 3; ++slot) {
        for (int other = 0; other < 3; ++other) {
            // A slot holding the same handle as a due slot is made due too, so it is not left
            // holding a handle closed below.
            if (due[other] && !is_standard(files_[slot]) && files_[slot] == files_[other]) {
                due[slot] = true;
            }
        }
    }
    for (int slot = 0; slot < 3; ++slot) {
        if (!due[slot]) {
            continue;
        }
        bool closed_already = false;
        for (int earlier = 0; earlier < slot; ++earlier) {
            // A handle shared by several due slots is closed only by the first of them.
            closed_already = closed_already || (due[earlier] && files_[earlier] == files_[slot]);
        }
        if (!closed_already) {
            fclose(files_[slot]);
        }
    }
    for (int slot = 0; slot < 3; ++slot) {
        if (!due[slot]) {
            continue;
        }
        int same_path = -1;
        for (int earlier = 0; earlier < slot && same_path < 0; ++earlier) {
            // A later slot on the same path takes the file reopened for the earlier one, so the
            // path is rotated once: critical and main on one path end up sharing one handle.
            if (due[earlier] && paths_[earlier] == paths_[slot]) {
                same_path = earlier;
            }
        }
        if (same_path >= 0) {
            files_[slot] = files_[same_path];
            continue;
        }
        rotate_path(paths_[slot]);
        FILE* reopened = fopen(paths_[slot].c_str(), "a");
        // When the path cannot be opened again the slot falls back to standard error, which later
        // checks skip and close_unshared never closes.
        files_[slot] = reopened != nullptr ? reopened : stderr;
    }
    return true;
}

void Logger::rotate_path(const std::string& path) {
    if (rotation_count_ == 0) {
        // The file is removed and the fopen that follows creates it empty.
        unlink(path.c_str());
        return;
    }
    if (rotation_count_ < 0) {
        // Two rotations within one second must not overwrite the first one's file.
        std::string stamped = path + "." + std::to_string(static_cast<long long>(time(nullptr)));
        if (move_without_replacing(path, stamped)) {
            return;
        }
        // Goes on only while the name is taken, trying "stamped.1" to "stamped.999"; if all fail
        // the file stays in place and is opened again for appending.
        for (int counter = 1; counter < 1000 && errno == EEXIST; ++counter) {
            if (move_without_replacing(path, stamped + "." + std::to_string(counter))) {
                return;
            }
        }
        return;
    }
    // With count 3: path.3 is deleted, path.2 becomes path.3, path.1 becomes path.2 and path
    // becomes path.1.
    unlink((path + "." + std::to_string(rotation_count_)).c_str());
    for (int i = rotation_count_ - 1; i >= 1; --i) {
        rename((path + "." + std::to_string(i)).c_str(),
               (path + "." + std::to_string(i + 1)).c_str());
    }
    rename(path.c_str(), (path + ".1").c_str());
}

int log_named(Logger*, int level, const char* module, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result =
        Logger::instance()->write_named(level, module != nullptr ? module : "", format, args);
    va_end(args);
    return result;
}

int log_facility(LogFacility* facility, int level, const char* format, ...) {
    // A null facility or name is logged as the empty name.
    const char* name = facility != nullptr && facility->name() != nullptr ? facility->name() : "";
    va_list args;
    va_start(args, format);
    int result = Logger::instance()->write_named(level, name, format, args);
    va_end(args);
    return result;
}

namespace {

template <class LogFrame>
void dump_frames(LogFrame log_frame) {
    void* frames[256];
    // At most 256 frames are recorded.
    int count = backtrace(frames, 256);
    // The symbol array is malloc'd and freed below; when it is null only the count line is logged.
    char** symbols = backtrace_symbols(frames, count);
    log_frame("Obtained %i stack frames.", count);
    for (int i = 0; symbols != nullptr && i < count; ++i) {
        // The "\n" in the format adds an empty line after every frame, since the logger appends
        // its own newline.
        log_frame("%s\n", symbols[i]);
    }
    free(symbols);
}

}  // namespace

void dump_backtrace() {
    // The generic lambda forwards either the int count or a symbol string to the variadic call.
    dump_frames([](const char* format, auto value) {
        log_named(nullptr, L_TRACE, "trace", format, value);
    });
}

void dump_facility_backtrace(LogFacility* facility) {
    dump_frames([facility](const char* format, auto value) {
        log_facility(facility, L_TRACE, format, value);
    });
}

}  // namespace WYN
