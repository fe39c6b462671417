// CmdRegistrar: the process-wide registry of web commands, filled before main by the commands'
// static prototypes. It maps a command name to its command object and its XML template file,
// and runs one command per request: parse the template, run the command, render the page.
#pragma once

#include <libxml/tree.h>

#include <map>
#include <string>

namespace WYN {

class CgiParams;
class Cmd;
class DexoClient;
class Page;

class CmdRegistrar {
  public:
    CmdRegistrar(const CmdRegistrar&) = delete;
    CmdRegistrar& operator=(const CmdRegistrar&) = delete;

    // Created on the first call, never destroyed.
    static CmdRegistrar* instance();

    // Sets the command and the template of name, replacing earlier ones; 0.
    int add(const char* name, const char* template_file, Cmd* cmd);
    int add(const std::string& name, const std::string& template_file, Cmd* cmd);
    // Erases name where present; 0.
    int remove(const std::string& name);
    // The command of name, null when unregistered; template_file := its template, "" for none.
    Cmd* find(const std::string& name, std::string& template_file);

    // -1 for an unregistered name. Otherwise runs the command on its template parsed from the
    // working directory; a result of 0 or more renders the page with the client's session key.
    // Without a template document the command runs on null, nothing is rendered, result 0.
    int run_command(const std::string& name, CgiParams& params, DexoClient& client, Page& page);

    // A template of the working directory parsed as run_command parses it; null when the file
    // is missing or malformed. For a command without a template that answers with a page.
    static xmlDocPtr parse_template(const std::string& file);

  private:
    CmdRegistrar() = default;
    ~CmdRegistrar() = default;

    std::map<std::string, Cmd*> commands_;
    std::map<std::string, std::string> templates_;
};

}  // namespace WYN
