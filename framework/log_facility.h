// A named log prefix: classes derive from LogFacility and pass themselves to log_facility, and
// each line they log carries the name, a colon and a blank.  The name is owned, NUL-terminated
// text that is always written literally.
#pragma once

#include <string>

namespace WYN {

class LogFacility {
  public:
    explicit LogFacility(const char* name);
    explicit LogFacility(const std::string& name);
    virtual ~LogFacility();
    LogFacility(const LogFacility&) = delete;
    LogFacility& operator=(const LogFacility&) = delete;

    // Appends text to the name; 0, or 12 when the new name cannot be allocated.
    int append_name(const char* text);

    const char* name() const { return name_; }
    int name_length() const { return name_length_; }

  private:
    void assign(const char* text, size_t length);

    char* name_ = nullptr;
    int name_length_ = 0;
};

}  // namespace WYN
