// selfcare: the subscriber's self-service CGI program. One request per process: settings,
// request intake, page language, restore of the subscriber's session by its key, then logout,
// the traffic graph, or the requested command through the registry. A session that cannot be
// restored sends the browser to the login program.
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "cgi/cgi_env.h"
#include "cgi/cgi_request.h"
#include "cgi/cmd_registrar.h"
#include "cgi/page.h"
#include "cgi/web_entry.h"
#include "dexo/dexo_client.h"
#include "framework/standard_descriptors.h"

int main(int, char**, char** envp) {
    using namespace WYN;
    open_closed_standard_descriptors();

    WebEntrySettings settings = read_web_entry_settings();

    CgiEnv env(envp);
    CgiRequest request = take_request(env, std::cin, std::cerr);

    // One page per process: what the render parsed goes with the process.
    Page::keep_render_until_exit(true);
    Page page;
    const bool graph = request.cmd == "graph";
    // The graph's image header waits until the session is restored.
    if (!graph) {
        page.add_header("Content-Type: text/html; charset=UTF-8");
        page.set_skey(request.skey.c_str());
    }

    xmlKeepBlanksDefault(0);

    if (settings.web_lang.empty()) {
        settings.web_lang = lookup_web_lang(settings);
    }
    page.params()["cur_lang"] = settings.web_lang;

    set_client_address(request, env);

    DexoClient client(settings.core_host.c_str(), settings.port());
    client.request_ssl();
    client.set_user_login_type();
    const int r = client.restore_session(settings.web_login.c_str(), settings.web_password.c_str(),
                                         request.remote_addr.c_str(), request.skey.c_str());
    if (r != 0) {
        fprintf(stderr, "restore_session for ip <%s>, skey <*> returns <%d>\n",
                escape_control_bytes(request.remote_addr).c_str(), r);
        if (graph) {
            page.add_header("Content-Type: text/html; charset=UTF-8");
        }
        page.add_header("Location: " + settings.aaa_binary);
        page.flush();
        return 0;
    }

    if (request.cmd == "logout") {
        client.close_session();
        page.add_header("Location: " + settings.aaa_binary);
        // The browser is asked to drop what it keeps of the ended session for Back.
        page.add_clear_site_cache();
        page.flush();
        return 0;
    }

    if (graph) {
        // The image header goes out only once the session is restored.
        fputs("Content-Type: image/png\r\n\r\n", stdout);
        fflush(stdout);
        return send_traffic_graph(request.params, client);
    }

    const std::string cmd = request.cmd.empty() ? "user_info" : request.cmd;
    CmdRegistrar::instance()->run_command(cmd, request.params, client, page);
    client.disconnect();
    page.flush();
    return 0;
}
