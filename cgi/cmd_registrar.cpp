// The command registry and the run of one command on its template.
#include "cgi/cmd_registrar.h"

#include <libxml/parser.h>

#include <cstdio>

#include "cgi/cmd.h"
#include "cgi/page.h"
#include "cgi/xml_holders.h"
#include "dexo/dexo_client.h"

namespace WYN {

// Templates are parsed without network access or DTD loading and without entity expansion;
// blank text nodes go when the program has switched libxml2's keep-blanks default off.
xmlDocPtr CmdRegistrar::parse_template(const std::string& file) {
    // xmlKeepBlanksDefault both sets the default and returns the one before, so reading it takes
    // setting 0 and at once writing the old value back. For example, an old value of 1 keeps blank
    // text nodes, while 0 adds XML_PARSE_NOBLANKS.
    const int keep_blanks = xmlKeepBlanksDefault(0);
    xmlKeepBlanksDefault(keep_blanks);
    int options = XML_PARSE_NONET;
    if (!keep_blanks) {
        options |= XML_PARSE_NOBLANKS;
    }
    return xmlReadFile(file.c_str(), nullptr, options);
}

CmdRegistrar* CmdRegistrar::instance() {
    // It is allocated on first use, so commands registering from static constructors find it
    // whatever the order of static initialisation.
    static CmdRegistrar* registrar = new CmdRegistrar;
    return registrar;
}

int CmdRegistrar::add(const char* name, const char* template_file, Cmd* cmd) {
    return add(std::string(name != nullptr ? name : ""),
               std::string(template_file != nullptr ? template_file : ""), cmd);
}

int CmdRegistrar::add(const std::string& name, const std::string& template_file, Cmd* cmd) {
    // add and remove always touch both maps under the same key, so a second add of a name replaces
    // both entries. The registry stores the raw pointer and never deletes it, so the caller keeps
    // the Cmd alive while it is registered.
    commands_[name] = cmd;
    templates_[name] = template_file;
    return 0;
}

int CmdRegistrar::remove(const std::string& name) {
    commands_.erase(name);
    templates_.erase(name);
    return 0;
}

Cmd* CmdRegistrar::find(const std::string& name, std::string& template_file) {
    auto t = templates_.find(name);
    // The out parameter is assigned on every call, and set to "" on a miss.
    template_file = t != templates_.end() ? t->second : std::string();
    auto c = commands_.find(name);
    return c != commands_.end() ? c->second : nullptr;
}

int CmdRegistrar::run_command(const std::string& name, CgiParams& params, DexoClient& client,
                              Page& page) {
    std::string template_file;
    Cmd* cmd = find(name, template_file);
    if (cmd == nullptr) {
        return -1;
    }
    XmlDocHolder doc;
    // An empty template name skips parsing and leaves doc null.
    if (!template_file.empty()) {
        doc.reset(parse_template(template_file));
    }
    // A missing, malformed or absent template all take this branch. The command still runs, its
    // result is dropped, 0 is returned and nothing is rendered. Headers the command added go out
    // only when the caller flushes.
    if (!doc) {
        cmd->run(nullptr, params, client, page);
        fprintf(stderr, "CmdRegistrar::run_command: xmlParseFile returns 0\n");
        return 0;
    }
    const int r = cmd->run(doc.get(), params, client, page);
    // A negative result means the command answered by itself, for example with a redirect, so no
    // page is rendered.
    if (r >= 0) {
        std::string key;
        // The client's key replaces any key set on the page earlier, so skey__ in the rendered
        // page is always the client's.
        client.get_skey(key);
        page.set_skey(key.c_str());
        page.render(doc.get());
    }
    return r;
}

}  // namespace WYN
