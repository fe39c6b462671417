// The HTTP response: header block, text output and XSLT rendering to standard output.
#include "cgi/page.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

#include "cgi/cgi_request.h"
#include "cgi/style_prune.h"
#include "cgi/xml_holders.h"

namespace WYN {

namespace {

const char kZeroKey[] = "00000000000000000000000000000000";
const char kStyleSheet[] = "basic.xslt";
const char kCacheControl[] = "Cache-Control:";
const char kNoStore[] = "Cache-Control: no-store";
const char kClearSiteCache[] = "Clear-Site-Data: \"cache\"";

bool is_control(unsigned char c) {
    return c < 32 || c == 127;
}

// Parse options for every file the style sheet reads: no network, no DTD, no entity expansion.
int safe_options(int options) {
    options &= ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID |
                 XML_PARSE_XINCLUDE);
    return options | XML_PARSE_NONET;
}

// libxslt's loader for imported style sheets and document(), with the safe parse options. The
// dictionary is shared with the caller as libxslt expects.
xmlDocPtr safe_loader(const xmlChar* uri, xmlDictPtr dict, int options, void*, xsltLoadType) {
    xmlParserCtxtPtr pctxt = xmlNewParserCtxt();
    if (pctxt == nullptr) {
        return nullptr;
    }
    if (dict != nullptr) {
        if (pctxt->dict != nullptr) {
            xmlDictFree(pctxt->dict);
        }
        pctxt->dict = dict;
        xmlDictReference(dict);
    }
    xmlDocPtr doc =
        xmlCtxtReadFile(pctxt, reinterpret_cast<const char*>(uri), nullptr, safe_options(options));
    xmlFreeParserCtxt(pctxt);
    return doc;
}

// Security preferences of every transformation: no file or directory written, no network.
// Created once and never freed; also made libxslt's default so that imports obey them.
xsltSecurityPrefsPtr security_prefs() {
    static xsltSecurityPrefsPtr prefs = [] {
        xsltSecurityPrefsPtr p = xsltNewSecurityPrefs();
        xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
        xsltSetSecurityPrefs(p, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
        xsltSetSecurityPrefs(p, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
        xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
        xsltSetDefaultSecurityPrefs(p);
        xsltSetLoaderFunc(safe_loader);
        return p;
    }();
    return prefs;
}

bool keep_until_exit = false;

// The style sheet and result of the last render, kept while keep_until_exit is on. Made once and
// never freed, so that what it holds stays reachable until the process ends.
struct KeptRender {
    XsltStylesheetHolder style;
    XmlDocHolder result;
};
KeptRender& kept_render() {
    static KeptRender* kept = new KeptRender;
    return *kept;
}

void write_out(const char* text, size_t size) {
    if (size > 0) {
        fwrite(text, 1, size, stdout);
    }
}

}  // namespace

std::string checked_skey(const std::string& key) {
    if (key.size() != 32) {
        return kZeroKey;
    }
    for (unsigned char c : key) {
        if (!isxdigit(c)) {
            return kZeroKey;
        }
    }
    return key;
}

Page::Page() : skey_(kZeroKey) {}

void Page::add_header(const char* line) {
    if (line == nullptr) {
        return;
    }
    add_header(std::string(line));
}

void Page::add_header(const std::string& line) {
    if (headers_sent_) {
        return;
    }
    for (unsigned char c : line) {
        if (is_control(c)) {
            fprintf(stderr, "Page::add_header: refused a header line with a control byte <%s>\n",
                    escape_control_bytes(mask_session_keys(line)).c_str());
            return;
        }
    }
    headers_.push_back(line);
}

void Page::send_headers() {
    if (headers_sent_) {
        return;
    }
    std::string block;
    for (const std::string& line : headers_) {
        block += line;
        block += '\n';
    }
    if (!headers_.empty()) {
        block += '\n';
    }
    write_out(block.data(), block.size());
    headers_sent_ = true;
}

void Page::flush() {
    send_headers();
    fflush(stdout);
}

void Page::clear_headers() {
    headers_.clear();
    headers_sent_ = false;
}

void Page::add_no_store() {
    if (headers_sent_) {
        return;
    }
    for (const std::string& line : headers_) {
        if (strncasecmp(line.c_str(), kCacheControl, sizeof kCacheControl - 1) == 0) {
            return;
        }
    }
    headers_.push_back(kNoStore);
}

void Page::add_clear_site_cache() {
    add_header(kClearSiteCache);
}

void Page::print(const std::string& text) {
    send_headers();
    write_out(text.data(), text.size());
}

void Page::print(const char* text) {
    send_headers();
    if (text != nullptr) {
        write_out(text, strlen(text));
    }
}

void Page::set_skey(const char* key) {
    skey_ = key != nullptr ? key : "";
}

void Page::render(xmlDocPtr doc) {
    // Every page shows the subscriber's data or a form for them. A copy kept by the browser
    // would come back with Back after the logout, without asking the server, for the next
    // person at the same computer to read. A page without header lines writes no header
    // block, and gets none.
    if (!headers_.empty()) {
        add_no_store();
    }
    send_headers();
    if (doc == nullptr) {
        return;
    }
    // skey__ comes first, then the page parameters in name order; the list points into
    // strings that outlive the transformation.
    const std::string key = "'" + checked_skey(skey_) + "'";
    std::vector<const char*> list;
    list.reserve(2 * params_.size() + 3);
    list.push_back("skey__");
    list.push_back(key.c_str());
    for (const auto& p : params_) {
        list.push_back(p.first.c_str());
        list.push_back(p.second.c_str());
    }
    list.push_back(nullptr);

    xsltSecurityPrefsPtr prefs = security_prefs();
    // Only the templates that this page can use are built and compiled.
    xmlDocPtr style_doc = read_style_sheet_for(kStyleSheet, safe_options(0), doc);
    if (style_doc == nullptr) {
        fprintf(stderr, "Page::render: cannot read %s\n", kStyleSheet);
        return;
    }
    XsltStylesheetHolder style(xsltParseStylesheetDoc(style_doc));
    if (!style) {
        xmlFreeDoc(style_doc);
        fprintf(stderr, "Page::render: %s is not a valid style sheet\n", kStyleSheet);
        return;
    }
    XsltContextHolder ctxt(xsltNewTransformContext(style.get(), doc));
    if (!ctxt || xsltSetCtxtSecurityPrefs(prefs, ctxt.get()) != 0) {
        fprintf(stderr, "Page::render: cannot set up the transformation\n");
        return;
    }
    XmlDocHolder result(
        xsltApplyStylesheetUser(style.get(), doc, list.data(), nullptr, nullptr, ctxt.get()));
    if (!result || ctxt->state != XSLT_STATE_OK) {
        fprintf(stderr, "Page::render: the transformation failed\n");
        return;
    }
    xsltSaveResultToFile(stdout, result.get(), style.get());
    fflush(stdout);
    if (keep_until_exit) {
        // The result first: it shares the style sheet's dictionary.
        KeptRender& kept = kept_render();
        kept.result = std::move(result);
        kept.style = std::move(style);
    }
}

void Page::keep_render_until_exit(bool keep) {
    keep_until_exit = keep;
}

std::string Page::skey_link(const char* href, const char* key_param) {
    std::string link = href != nullptr ? href : "";
    link += strchr(link.c_str(), '?') != nullptr ? "&amp;" : "?";
    link += key_param != nullptr ? key_param : "";
    return link;
}

void Page::rewrite_menu_links(xmlDocPtr doc) {
    if (doc == nullptr) {
        return;
    }
    XPathContextHolder ctx(xmlXPathNewContext(doc));
    if (!ctx) {
        return;
    }
    XPathObjectHolder items(xmlXPathEvalExpression(BAD_CAST "/WYN/menu/item", ctx.get()));
    if (!items || items->nodesetval == nullptr) {
        return;
    }
    const char kKeyParam[] = "skey=blah-blah-blah";
    for (int i = 0; i < items->nodesetval->nodeNr; ++i) {
        xmlNodePtr item = items->nodesetval->nodeTab[i];
        XmlCharHolder href(xmlGetProp(item, BAD_CAST "href"));
        if (!href) {
            continue;
        }
        // xmlSetProp stores its value literally: join with a plain "&", which serialises as
        // the single "&amp;" of the link.
        std::string link = reinterpret_cast<const char*>(href.get());
        link += link.find('?') != std::string::npos ? "&" : "?";
        link += kKeyParam;
        xmlSetProp(item, BAD_CAST "href", BAD_CAST link.c_str());
    }
}

int put_printable(unsigned char c) {
    if (c >= 32) {
        return putchar(c);
    }
    return c;
}

void print_printable(const char* text) {
    if (text == nullptr) {
        return;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p >= 32) {
            putchar(*p);
        }
    }
}

}  // namespace WYN
