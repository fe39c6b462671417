// ServiceSession: the web service account's own session that a card command of webgate or
// cardwatch opens for its calls to the core. It runs on a connection of its own, a copy of the
// entry's client (same core, SSL type and answer timeout), and always ends with the terminate
// kind: its live key neither stays open on the core nor reaches a page, since the entry's
// client, whose key the page is rendered with, never holds it.
#pragma once

#include <libxml/tree.h>

#include <string>

#include "dexo/dexo_client.h"

namespace WYN {

class Cmd;

class ServiceSession {
  public:
    explicit ServiceSession(const DexoClient& entry);
    // Ends the session if it is still open.
    ~ServiceSession();
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    // Logs in with web_login and web_password of the settings file (no built-in values) and
    // no client address: 0, or the login's code.
    int open();
    // Ends the session with the terminate kind while the connection is up, also after a login
    // whose SSL start failed after the accept; nothing otherwise. The key stays readable.
    // 0 when the terminate was written in full on a sound stream to a core that had not hung
    // up; otherwise the session may still be open on the core (EINVAL: no connection,
    // EBADMSG: the stream had gone bad, EPIPE: the core had closed the link or the write
    // failed).
    int end();
    // Why the last end failed, in a few words for a log line; it names no key.
    const char* why_not_ended() const;

    DexoClient& client() { return client_; }
    // The session's key, 32 lower-case hexadecimal digits.
    std::string key() const;

  private:
    DexoClient client_;
    int ended_ = 0;  // what the last end answered
};

// The card functions of the core.
constexpr int rpc_card_authorize = 0x4305;
constexpr int rpc_card_close = 0x4306;

// Calls rpc_card_authorize with plain puts: the client address ip as a dotted text (sent with
// its first octet lowest; 0 when it is not an address), key, user, realm and password; reads
// the result, 0 = authorised. The rest of the answer is the caller's, and so is end_call.
// Throws the Dexo code as int: EMSGSIZE, before anything is sent, when the parameters do not
// fit the one packet they travel in.
int card_authorize(DexoClient& client, const std::string& ip, const std::string& key,
                   const std::string& user, const std::string& realm, const std::string& password);

// Marks the page of a card command that the core failed (no connection, no web service login,
// an answer broken off or not come in time) with the data "core_fault" = "yes", so that the
// page says the service is not available now; a key or card that the core refused gets no
// such mark and keeps its own text.
void mark_core_fault(Cmd& cmd, xmlNodePtr parent);

}  // namespace WYN
