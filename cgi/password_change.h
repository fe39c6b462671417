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
// changed the password, but its answer did not arrive in full. "0" when the request never
// left otherwise (the call refused): the password is unchanged. "4" when it went out and no r
// came (the core hung up or the wait ran out): whether the password changed is not known.
// "0", "3", "4" and a "2" of an unclean end also mark db as failed.
void add_password_change_result(Cmd& cmd, DexoClient& client, int function_id, xmlNodePtr db,
                                const std::function<void()>& put);

}  // namespace WYN
