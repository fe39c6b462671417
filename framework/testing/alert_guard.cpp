// Linked into every unit-test binary (wyn_add_test): the process-wide Logger's alert logger
// waits a day before its first pass and has no last pass at exit, so a test that logs a
// critical line without testing the mail never reaches the relay on port 25.  Tests of the
// mail install alert loggers of their own, which mail to the SMTP sink.
#include "framework/logger.h"
#include "framework/smtp_logger.h"

namespace {

const bool guarded = [] {
    const int day_ms = 24 * 3600 * 1000;
    WYN::SmtpLogger* alerts = WYN::Logger::instance()->alert_logger();
    alerts->set_delays(day_ms, day_ms, day_ms);
    alerts->set_last_pass(0);
    return true;
}();

}  // namespace
