// The web service account's session of a card command.
#include "cgi/service_session.h"

#include <cerrno>

#include "cgi/cmd.h"
#include "cgi/webconfig.h"

namespace WYN {

ServiceSession::ServiceSession(const DexoClient& entry) : client_(entry) {}

ServiceSession::~ServiceSession() {
    end();
}

int ServiceSession::open() {
    std::string login, password;
    WebConfig::instance()->get("web_login", login);
    WebConfig::instance()->get("web_password", password);
    return client_.login(login.c_str(), password.c_str(), nullptr);
}

int ServiceSession::end() {
    if (!client_.is_connected()) {
        ended_ = EINVAL;
        return EINVAL;
    }
    // A stream that went bad may not carry the terminate to the core; it is sent all the same.
    const bool sound = client_.stream().bad() == 0;
    const int sent = client_.close_session_checked();
    ended_ = !sound ? EBADMSG : sent;
    return ended_;
}

const char* ServiceSession::why_not_ended() const {
    if (ended_ == EINVAL) {
        return "no connection";
    }
    // The close's own finding first: a link that went bad shows a hang-up there too.
    const DexoClient::CloseFault fault = client_.close_fault();
    if (fault != DexoClient::CloseFault::none || ended_ == 0) {
        return DexoClient::describe(fault);
    }
    return "the link to the core had failed";
}

std::string ServiceSession::key() const {
    std::string key;
    client_.get_session_key(key);
    return key;
}

int card_authorize(DexoClient& client, const std::string& ip, const std::string& key,
                   const std::string& user, const std::string& realm, const std::string& password) {
    client.put_int(DexoClient::client_ip_word(ip.c_str()));
    client.put_string(key);
    client.put_string(user);
    client.put_string(realm);
    client.put_string(password);
    client.call(rpc_card_authorize);
    client.send();
    return client.get_int();
}

void mark_core_fault(Cmd& cmd, xmlNodePtr parent) {
    cmd.add_data({"yes"}, "core_fault", parent);
}

}  // namespace WYN
