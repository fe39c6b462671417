// webgate: the login program of the subscriber web interface. One request per process:
// settings, request intake, page language, then logout, the traffic graph (which webgate
// cannot answer: it holds no session), or the requested command through the registry, by
// default the login form. A session that a command opened stays open on the core.
#include "cgi/sessionless_entry.h"
#include "framework/standard_descriptors.h"

int main(int, char**, char** envp) {
    WYN::open_closed_standard_descriptors();
    return WYN::run_sessionless_entry(envp, "aaa_default_cmd", "login");
}
