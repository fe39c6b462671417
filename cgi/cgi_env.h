// CgiEnv: the process environment as a table of name to value, filled once from the
// environment array that main receives. A later entry of the same name replaces an earlier one.
#pragma once

#include <map>
#include <string>

namespace WYN {

class CgiEnv {
  public:
    explicit CgiEnv(char** envp);

    // The variable's value, "" when absent.
    std::string get(const char* name) const;

  private:
    std::map<std::string, std::string> vars_;
};

}  // namespace WYN
