// card_Refresh: cardwatch's status page ("refresh", template "card_refresh.xml"). It asks the
// core, as the web service account, for the card session that the skey names (times,
// balance, address) and shows them as the row "card_list" below "/WYN/db"; a card login of
// less than 30 seconds ago (its timestamp) adds "do_redirect", so that the page can send the
// browser back to the referring page. A session the core does not know, or a failed call,
// marks "/WYN/db" with error="ERROR" and adds no row; a core that failed the page (no
// connection, no web service login, a broken or late answer) adds the data "core_fault" too.
// The page carries the skey of the request (32 zeros when it is not a key), never the web
// service session's.
#pragma once

#include <netinet/in.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cgi/cmd.h"

namespace WYN {

// The status of a card session as the core answers it.
struct CardStatus {
    int start = 0;  // Unix times of the core
    int now = 0;
    int end = 0;
    double balance = 0;
    in_addr address{};
};

class card_Refresh : public Cmd {
  public:
    int register_self() override;
    // 0 on every path: the template is rendered.
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;

    // The seven named values of the status row in their order: epoch, apoch, duration, left,
    // balance, ip, message.
    std::vector<std::pair<std::string, std::string>> status_values(const CardStatus& status);
    // <row><row_name>card_list</row_name><row_params><param_name/><param_value/></row_params>
    // ...</row> below parent, the values in status_values' order.
    void add_status_row(const CardStatus& status, xmlNodePtr parent);
    // Whether a card login at timestamp ts was less than 30 seconds before now.
    static bool is_fresh(long long ts, time_t now);
};

// Appends to parent an element name whose text is text, escaped.
xmlNodePtr add_text_child(xmlNodePtr parent, const char* name, const std::string& text);

}  // namespace WYN
