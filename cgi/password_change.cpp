// The password change of the two password pages.
#include "cgi/password_change.h"

#include <cerrno>

#include "cgi/cmd.h"
#include "dexo/dexo_client.h"

namespace WYN {

void add_password_change_result(Cmd& cmd, DexoClient& client, int function_id, xmlNodePtr db,
                                const std::function<void()>& put) {
    int r = 0;
    bool answered = false;
    int code = 0;
    const Cmd::Sent sent = Cmd::send_request(
        client, function_id, db, put,
        [&] {
            r = client.get_int();
            answered = true;
        },
        &code);
    const char* result = nullptr;
    switch (sent) {
        case Cmd::Sent::ended:
            result = r == 1 ? "1" : "2";
            break;
        case Cmd::Sent::never_left:
            // A change that one packet cannot carry is refused before the call, as a form that
            // does not pass is.
            if (code == EMSGSIZE) {
                result = "2";
            } else {
                // The core did not take the request (no link, the call refused): the password
                // is as it was.
                Cmd::set_error(db);
                result = "0";
            }
            break;
        case Cmd::Sent::not_ended:
            // What the core answered stands, but a change it made is not shown as done: the
            // page says that the answer did not arrive in full. Without an answer, whether
            // the core changed the password is not known.
            result = !answered ? "4" : r == 1 ? "3" : "2";
            break;
    }
    if (result != nullptr) {
        cmd.add_data({result}, "password_change_result", db);
    }
}

}  // namespace WYN
