// The request intake that every web entry runs: the query text from GET or POST, the
// diagnostic "QUERY_STRING <...>" line with secrets masked, the parameter table, the session
// key normalised to 32 characters, the command name, the referer and client-address rules.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

#include "cgi/cgi_env.h"
#include "cgi/cgi_params.h"

namespace WYN {

struct CgiRequest {
    std::string query;  // the query text as it arrived (GET) or its words joined (POST)
    CgiParams params;
    std::string skey;  // always 32 characters
    std::string cmd;   // "" when the request names none
    std::string host;
    std::string uri;
    std::string remote_addr;  // set by set_client_address
};

// Reads the request (POST bodies from in), writes the diagnostic line to err and fills the
// tables; the client address is a step of its own (set_client_address).
CgiRequest take_request(const CgiEnv& env, std::istream& in, std::ostream& err);

// "__internal_client_ip" := REMOTE_ADDR, or "0.0.0.0" when the server gave none.
void set_client_address(CgiRequest& request, const CgiEnv& env);

// GET: QUERY_STRING; POST: the white-space-separated words of the body, joined without
// separator, where the body is exactly CONTENT_LENGTH bytes of in (nothing past them is read;
// a body that ends early, or a missing or malformed length, gives ""); any other method: "".
std::string read_query_text(const CgiEnv& env, std::istream& in);

// The query text for the diagnostic line: names and values decoded, the values of secret
// parameters and 32-hex-digit session keys after "skey=" replaced by "*", control bytes
// written as \xNN.
std::string masked_query(const std::string& query);

// The request URI for the referer that the intake makes of the request's own URL: the pieces
// of its query that name a secret parameter (the login counts as one when the query's command
// is the PIN login) are left out; all others stay as they came, in order.
std::string without_secret_params(const std::string& uri);

// Absent or empty: 32 zeros; otherwise cut, or padded on the right with '0', to 32 characters.
std::string normalise_skey(const std::string& skey);

// Each run of 32 or more hexadecimal digits after "skey=" replaced by "*".
std::string mask_session_keys(const std::string& text);

// Request text as it goes into a line on standard error: control bytes (below 32, and 127) as
// \xNN, so that it cannot forge log lines, and cut after log_text_limit bytes (at a character's
// start) with the mark "[...cut, N bytes in all]", so that a huge request cannot flood the log.
constexpr std::size_t log_text_limit = 1024;
std::string escape_control_bytes(const std::string& text);

// True for the parameters whose values never reach a log line.
bool is_secret_param(const std::string& name);

}  // namespace WYN
