// The helpers every command uses to reach and mark its output node.
#include "cgi/cmd.h"

#include <libxml/xpath.h>

#include <cerrno>

#include "cgi/xml_holders.h"
#include "dexo/dexo_client.h"

namespace WYN {

xmlNodePtr Cmd::find_node(xmlDocPtr doc, const char* xpath) {
    if (doc == nullptr) {
        return nullptr;
    }
    XPathContextHolder ctx(xmlXPathNewContext(doc));
    if (!ctx) {
        return nullptr;
    }
    // An expression that fails to evaluate, a result that is not a node set, or an empty set all
    // give null.
    XPathObjectHolder result(xmlXPathEvalExpression(BAD_CAST xpath, ctx.get()));
    if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr ||
        result->nodesetval->nodeNr < 1) {
        return nullptr;
    }
    // The node belongs to doc, not to the node set, so it stays usable for as long as doc does.
    return result->nodesetval->nodeTab[0];
}

void Cmd::set_error(xmlNodePtr node) {
    if (node != nullptr) {
        xmlSetProp(node, BAD_CAST "error", BAD_CAST "ERROR");
    }
}

int Cmd::checked_count(int n, int limit) {
    // A limit of 0 sets no upper bound: checked_count(5, 3) throws, checked_count(5) returns 5,
    // and -1 throws whatever the limit.
    if (n < 0 || (limit > 0 && n > limit)) {
        throw static_cast<int>(EBADMSG);
    }
    return n;
}

void Cmd::end_answer(DexoClient& client) {
    const int rc = client.end_call();
    if (rc != 0) {
        throw rc;
    }
}

Cmd::Sent Cmd::send_request(DexoClient& client, int function_id, xmlNodePtr parent,
                            const std::function<void()>& put, const std::function<void()>& read,
                            int* code) {
    // left and failed together pick the outcome: an exception before call returns gives never_left
    // and leaves parent unmarked, while one after it gives not_ended and marks parent.
    bool left = false;
    bool failed = true;
    // thrown stays -1 when the exception caught is not an int.
    int thrown = -1;
    try {
        put();
        client.call(function_id);
        // The core acknowledged the call: from here on it may act on the request, whatever
        // becomes of its answer.
        left = true;
        client.send();
        if (read) {
            read();
        }
        end_answer(client);
        failed = false;
        thrown = 0;
    } catch (int rc) {
        thrown = rc;
    } catch (...) {
    }
    if (code != nullptr) {
        *code = thrown;
    }
    if (!failed) {
        return Sent::ended;
    }
    if (!left) {
        return Sent::never_left;
    }
    set_error(parent);
    return Sent::not_ended;
}

}  // namespace WYN
