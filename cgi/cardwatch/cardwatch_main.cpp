// cardwatch: the status page of a prepaid-card session. One request per process: settings,
// request intake, page language, then logout, the traffic graph (which cardwatch cannot
// answer: it holds no session), or the requested command through the registry, by default
// "refresh". The commands reach the core as the web service account; the card session itself
// is named by the skey that the browser carries.
#include "cgi/sessionless_entry.h"
#include "framework/standard_descriptors.h"

int main(int, char**, char** envp) {
    WYN::open_closed_standard_descriptors();
    return WYN::run_sessionless_entry(envp, nullptr, "refresh");
}
