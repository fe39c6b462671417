// Named log prefix.
#include "framework/log_facility.h"

#include <cstdlib>
#include <cstring>

namespace WYN {

// A null name is taken as empty, so the facility still owns a terminated string and log_facility
// writes "" for it.
LogFacility::LogFacility(const char* name) {
    if (name == nullptr) {
        name = "";
    }
    assign(name, strlen(name));
}

LogFacility::LogFacility(const std::string& name) {
    assign(name.data(), name.size());
}

LogFacility::~LogFacility() {
    free(name_);
}

void LogFacility::assign(const char* text, size_t length) {
    // When malloc fails, name_ stays null and name_length_ 0, and log_facility then writes an
    // empty name.
    name_ = static_cast<char*>(malloc(length + 1));
    if (name_ == nullptr) {
        name_length_ = 0;
        return;
    }
    memcpy(name_, text, length);
    name_[length] = '\0';
    // The length is measured with strlen, so a std::string with an embedded NUL is cut at it.
    name_length_ = static_cast<int>(strlen(name_));
}

int LogFacility::append_name(const char* text) {
    if (text == nullptr) {
        text = "";
    }
    size_t old_length = name_ != nullptr ? strlen(name_) : 0;
    size_t text_length = strlen(text);
    char* joined = static_cast<char*>(malloc(old_length + text_length + 2));
    // Returning before free keeps the old name intact when the joined one cannot be allocated.
    if (joined == nullptr) {
        return 12;
    }
    if (old_length > 0) {
        memcpy(joined, name_, old_length);
    }
    memcpy(joined + old_length, text, text_length);
    joined[old_length + text_length] = '\0';
    // The old name is freed only after its bytes were copied into joined.
    free(name_);
    name_ = joined;
    name_length_ = static_cast<int>(strlen(name_));
    return 0;
}

}  // namespace WYN
