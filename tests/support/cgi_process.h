// run_cgi: runs a CGI program as a web server would, once: a fresh environment of the given
// variables, the request body on standard input, a working directory; returns what it wrote
// to standard output and standard error and its exit status.
#pragma once

#include <map>
#include <string>

namespace WYN {

struct CgiResult {
    std::string out;  // the HTTP response
    std::string err;  // the diagnostic lines
    int status = -1;  // exit status; -1 when it did not exit normally
};

// env holds the whole environment of the program (nothing is inherited but PATH and the
// sanitizer settings); body is its standard input. A program still running after
// alarm_seconds is ended by SIGALRM (status -1). With input_closed the program starts with
// standard input closed instead.
CgiResult run_cgi(const std::string& program, const std::map<std::string, std::string>& env,
                  const std::string& body, const std::string& workdir,
                  unsigned alarm_seconds = 120, bool input_closed = false);

}  // namespace WYN
