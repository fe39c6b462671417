// The command "fault".
#include "cgi/selfcare/user_fault.h"

#include "cgi/cmd_registrar.h"
#include "cgi/prototype.h"

namespace WYN {

namespace {
Prototype<user_Fault, Cmd> prototype;
}

int user_Fault::register_self() {
    return CmdRegistrar::instance()->add("fault", "user_fault.xml", this);
}

// Does nothing and returns 0, so the page is user_fault.xml as registered and the core is not
// called.
int user_Fault::run(xmlDocPtr, CgiParams&, DexoClient&, Page&) {
    return 0;
}

}  // namespace WYN
