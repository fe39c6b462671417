// cardwatch: the status page of a prepaid-card session. One request per process: settings,
// request intake, page language, then logout, the traffic graph (which cardwatch cannot
// answer: it holds no session), or the requested command through the registry, by default
// "refresh". The commands reach the core as the web service account; the card session itself
// is named by the skey that the browser carries.
#include <libxml/parser.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "cgi/cgi_env.h"
#include "cgi/cgi_request.h"
#include "cgi/cmd_registrar.h"
#include "cgi/page.h"
#include "cgi/web_entry.h"
#include "dexo/dexo_client.h"

int main(int, char**, char** envp) {
    using namespace WYN;

    WebEntrySettings settings = read_web_entry_settings();

    CgiEnv env(envp);
    CgiRequest request = take_request(env, std::cin, std::cerr);

    // One page per process: what the render parsed goes with the process.
    Page::keep_render_until_exit(true);
    Page page;
    const bool graph = request.cmd == "graph";
    if (graph) {
        setvbuf(stdout, nullptr, _IONBF, 0);
        std::cout << std::unitbuf;
        fputs("Content-Type: image/png\r\n\r\n", stdout);
    } else {
        page.add_header("Content-Type: text/html; charset=UTF-8");
        page.set_skey(request.skey.c_str());
    }

    xmlKeepBlanksDefault(0);

    if (settings.web_lang.empty()) {
        settings.web_lang = lookup_web_lang(settings);
    }
    page.params()["cur_lang"] = settings.web_lang;

    set_client_address(request, env);

    // The commands open their own sessions; the connection starts closed.
    DexoClient client(settings.core_host.c_str(), settings.port());
    client.request_ssl();

    if (request.cmd == "logout") {
        client.close_session();
        page.add_header("Location: " + settings.aaa_binary);
        page.flush();
        return 0;
    }
    if (graph) {
        return send_traffic_graph(request.params, client);
    }

    const std::string cmd = request.cmd.empty() ? "refresh" : request.cmd;
    CmdRegistrar::instance()->run_command(cmd, request.params, client, page);
    client.disconnect();
    page.flush();
    return 0;
}
