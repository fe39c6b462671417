// The smallest CGI program: one header and the empty line. The web benchmark measures it
// beside selfcare to show what the web server and process start-up cost alone.
#include <cstdio>

int main() {
    std::fputs("Content-Type: text/plain\n\n", stdout);
    return 0;
}
