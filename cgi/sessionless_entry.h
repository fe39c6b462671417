// The request road of the web programs that hold no session of their own, webgate and
// cardwatch: settings, request intake, page language, then logout, the traffic graph (which
// they cannot answer), or the requested command through the registry. Whatever session a
// command opened is left open on the core: the connection closes with the keep kind.
#pragma once

namespace WYN {

// Runs one request and returns the process's exit status. Without a command the request runs
// the web configuration's default_cmd_key setting (when the key is given and set), else
// default_cmd.
int run_sessionless_entry(char** envp, const char* default_cmd_key, const char* default_cmd);

}  // namespace WYN
