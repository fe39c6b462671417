// Page: the HTTP response of one web request. It collects header lines (each ended by a line
// feed alone, the block by an empty line), writes them once, and renders an XML document
// through the style sheet "basic.xslt" of the working directory to standard output, handing
// the style sheet the session key as "skey__" and the page's own parameters.
#pragma once

#include <libxml/tree.h>

#include <map>
#include <string>
#include <vector>

namespace WYN {

class Page {
  public:
    Page();
    ~Page() = default;
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // Headers
    // Appends a copy of line; ignored once the headers are sent. A line holding a control byte
    // (CR, LF, NUL and the rest below 32, or 127) is refused with a line on standard error.
    void add_header(const char* line);
    void add_header(const std::string& line);
    // Writes the header lines once; nothing at all when there are none.
    void send_headers();
    // The same as send_headers; the entries call it last.
    void flush();
    // Empties the header list and allows a new send, for a command that answers by itself.
    void clear_headers();
    // Adds "Cache-Control: no-store" unless the list has a Cache-Control line: the browser
    // keeps no copy of the response, not even for Back. render adds it by itself.
    void add_no_store();
    // Adds 'Clear-Site-Data: "cache"', for the answer that ends a session: the browser drops
    // what it keeps of the site, the pages kept whole for Back included. Browsers honour it
    // only in a secure context (HTTPS, or localhost).
    void add_clear_site_cache();
    const std::vector<std::string>& headers() const { return headers_; }
    bool headers_sent() const { return headers_sent_; }

    // Body
    void print(const std::string& text);
    void print(const char* text);
    // Adds the no-store line (add_no_store) to a page that has header lines, sends the
    // headers, then the transformation of doc by basic.xslt. A missing or broken style sheet or a
    // failed transformation leaves the response at its headers.
    void render(xmlDocPtr doc);
    // For a program that ends after its page (the web entries): render keeps the parsed style
    // sheet and the result until the process ends instead of freeing them, which the end of
    // the process does at no cost. A later render frees what the one before kept.
    static void keep_render_until_exit(bool keep);

    // Style-sheet parameters
    void set_skey(const char* key);
    const std::string& skey() const { return skey_; }
    // Name to XPath expression: text values carry their own single quotes ("'ru'"), numbers
    // stand bare ("-1").
    std::map<std::string, std::string>& params() { return params_; }

    // Menu links (no program uses them)
    // Adds "skey=blah-blah-blah" to the href of every /WYN/menu/item.
    void rewrite_menu_links(xmlDocPtr doc);
    // href + "&amp;" + key_param when href holds "?", else href + "?" + key_param.
    static std::string skey_link(const char* href, const char* key_param);

  private:
    std::vector<std::string> headers_;
    bool headers_sent_ = false;
    std::string skey_;
    std::map<std::string, std::string> params_;
};

// Writes c to standard output when it is 32 or more (putchar's result), else returns c.
int put_printable(unsigned char c);
// Writes text to standard output without its bytes below 32.
void print_printable(const char* text);

// The session key as the style sheet may see it: key itself when it is 32 hexadecimal digits,
// else 32 zeros.
std::string checked_skey(const std::string& key);

}  // namespace WYN
