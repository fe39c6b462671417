// The database layer's exception family.  An error logs itself at level 3 under its class name
// when it is made (and dumps the call stack), so a failure is on record even when a caller
// swallows it; copies do not log.  Thrown by value, caught as DBAError by reference.
#pragma once

#include <string>

namespace WYN {

class DBAError {
  public:
    DBAError(const std::string& class_name, const std::string& message, bool silent);
    DBAError(const DBAError&) = default;
    DBAError& operator=(const DBAError&) = default;
    ~DBAError() = default;

    // Logs the message (literally) at level 3 with the class name as module, unless silent.
    void log_self();
    const std::string& message() const { return message_; }
    const std::string& class_name() const { return class_name_; }
    bool silent() const { return silent_; }

  private:
    std::string message_;
    std::string class_name_;
    bool silent_;
};

// Failures of SQL statements and connections.
class DBASQLError : public DBAError {
  public:
    explicit DBASQLError(const std::string& message);
};

// Internal faults of the layer; logs under the name "DBAInternalError".
class DBAGlukError : public DBAError {
  public:
    explicit DBAGlukError(const std::string& message);
};

// Other failures told by a text.
class DBAStringError : public DBAError {
  public:
    explicit DBAStringError(const std::string& message);
};

}  // namespace WYN
