// card_Close and card_Fault.
#include "cgi/cardwatch/card_close.h"

#include "cgi/cgi_params.h"
#include "cgi/cmd_registrar.h"
#include "cgi/page.h"
#include "cgi/prototype.h"
#include "cgi/service_session.h"
#include "cgi/webconfig.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<card_Close, Cmd> card_close_prototype;
Prototype<card_Fault, Cmd> card_fault_prototype;

}  // namespace

int card_Close::register_self() {
    return CmdRegistrar::instance()->add("close", "card_close.xml", this);
}

int card_Close::run(xmlDocPtr, CgiParams& params, DexoClient& client, Page& page) {
    std::string aaa_binary;
    WebConfig::instance()->get("aaa_binary", aaa_binary);
    if (aaa_binary.empty()) {
        aaa_binary = "webgate";
    }
    const std::string skey = param(params, "skey");
    const std::string user = param(params, "user");
    const std::string realm = param(params, "realm");
    // Whatever becomes of the close, the browser goes to the card login form; a close that
    // one packet cannot carry is refused before the call.
    try {
        ServiceSession session(client);
        if (session.open() == 0) {
            DexoClient& core = session.client();
            core.put_int(DexoClient::client_ip_word(param(params, "__internal_client_ip").c_str()));
            core.put_string(skey);
            core.put_string(user);
            core.put_string(realm);
            core.call(rpc_card_close);
            core.send();
            // The core answers nothing that matters here: the session ends at once.
            session.end();
        }
    } catch (...) {
    }
    page.add_header("Location: " + aaa_binary + "?cmd=card_login");
    // The browser is asked to drop what it keeps of the card session for Back.
    page.add_clear_site_cache();
    return -1;
}

int card_Fault::register_self() {
    return CmdRegistrar::instance()->add("fault", "card_fault.xml", this);
}

int card_Fault::run(xmlDocPtr, CgiParams&, DexoClient&, Page&) {
    return 0;
}

}  // namespace WYN
