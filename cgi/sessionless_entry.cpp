// The request road of webgate and cardwatch.
#include "cgi/sessionless_entry.h"

#include <libxml/parser.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "cgi/cgi_env.h"
#include "cgi/cgi_request.h"
#include "cgi/cmd_registrar.h"
#include "cgi/page.h"
#include "cgi/web_entry.h"
#include "cgi/webconfig.h"
#include "dexo/dexo_client.h"

namespace WYN {

int run_sessionless_entry(char** envp, const char* default_cmd_key, const char* default_cmd) {
    WebEntrySettings settings = read_web_entry_settings();

    CgiEnv env(envp);
    CgiRequest request = take_request(env, std::cin, std::cerr);
    std::string fallback_cmd;
    if (default_cmd_key != nullptr) {
        WebConfig::instance()->get(std::string(default_cmd_key), fallback_cmd);
    }
    if (fallback_cmd.empty()) {
        fallback_cmd = default_cmd;
    }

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

    const std::string cmd = request.cmd.empty() ? fallback_cmd : request.cmd;
    CmdRegistrar::instance()->run_command(cmd, request.params, client, page);
    // Keep kind: the session that a login opened is the one the next program restores.
    client.disconnect();
    page.flush();
    return 0;
}

}  // namespace WYN
