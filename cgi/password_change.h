// The password change that selfcare's two password pages share: the call with its request,
// the core's one answer r and the page's "password_change_result" from it.
#pragma once

#include <libxml/tree.h>

#include <functional>

namespace WYN {

class Cmd;
class DexoClient;

// Runs put (the request's puts), calls function_id and reads r. The result written to db:
// "1" when r is 1 and the answer ended, "2" when r is another value or the request is one that
// no packet carries, and "3" when r is 1 and the answer did not end cleanly: the core said it
// changed the password, but its answer did not arrive in full. Any other failure marks db as
// failed and writes no result; so does an answer that broke off before r.
void add_password_change_result(Cmd& cmd, DexoClient& client, int function_id, xmlNodePtr db,
                                const std::function<void()>& put);

}  // namespace WYN
