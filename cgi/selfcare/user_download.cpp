// The command "download". The document is kept in pieces of about a megabyte rather than one
// text, so a report of millions of records needs little more memory than its own size; its
// length is counted in a size type, since a report can pass 2 GiB.
#include "cgi/selfcare/user_download.h"

#include <cstdio>
#include <vector>

#include "cgi/cgi_params.h"
#include "cgi/cmd_registrar.h"
#include "cgi/page.h"
#include "cgi/prototype.h"
#include "cgi/text_format.h"
#include "cgi/traffic_record.h"
#include "cgi/xml_holders.h"
#include "dexo/dexo_client.h"

namespace WYN {

namespace {

Prototype<user_Download, Cmd> prototype;

constexpr int rpc_traffic_detail = -0x4031;
constexpr size_t kPieceSize = 1 << 20;

// The document text in pieces, in order.
class ReportText {
  public:
    void append(const std::string& text) {
        if (pieces_.empty() || pieces_.back().size() + text.size() > kPieceSize) {
            pieces_.emplace_back();
            pieces_.back().reserve(kPieceSize + text.size());
        }
        pieces_.back() += text;
        size_ += text.size();
    }
    size_t size() const { return size_; }
    const std::vector<std::string>& pieces() const { return pieces_; }

  private:
    std::vector<std::string> pieces_;
    size_t size_ = 0;
};

// The length of the well-formed UTF-8 sequence at p (end: one past the text), 0 when there is
// none. Overlong forms, surrogates and code points above U+10FFFF are not well-formed.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    size_t n = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi) {
        return 0;
    }
    for (size_t i = 2; i < n; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    return n;
}

// U+FFFE and U+FFFF, which are not characters of XML.
bool non_character(const unsigned char* p, size_t n) {
    return n == 3 && p[0] == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF);
}

void add_attribute(std::string& line, const char* name, const std::string& value) {
    line += ' ';
    line += name;
    line += "='";
    line += value;
    line += "' ";
}

// A page that says why the report was not made, sent in place of the file: the template
// user_download_fault.xml for an answer that failed, user_download_refused.xml for a period
// the core's times cannot hold.
void send_failure_page(Page& page, const char* template_file) {
    page.clear_headers();
    page.add_header("Content-Type: text/html; charset=UTF-8");
    XmlDocHolder doc(CmdRegistrar::parse_template(template_file));
    if (doc) {
        page.render(doc.get());
    }
}

}  // namespace

std::string report_attribute(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
    const unsigned char* end = p + value.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c == '&') {
                out += "&amp;";
            } else if (c == '<') {
                out += "&lt;";
            } else if (c == '\'') {
                out += "&apos;";
            } else if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
                out += '?';
            } else {
                out += static_cast<char>(c);
            }
            ++p;
            continue;
        }
        const size_t n = utf8_sequence(p, end);
        if (n == 0) {
            out += '?';
            ++p;
        } else if (non_character(p, n)) {
            out += '?';
            p += n;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return out;
}

int user_Download::register_self() {
    return CmdRegistrar::instance()->add("download", "", this);
}

int user_Download::run(xmlDocPtr, CgiParams& params, DexoClient& client, Page& page) {
    page.clear_headers();
    page.add_header("Content-Type: application/x-download");
    page.add_header("Content-Disposition: attachment;filename=report.xml");
    // The file holds the subscriber's traffic: no copy stays in the browser's cache.
    page.add_no_store();
    ReportText report;
    report.append("<?xml version='1.0' encoding='UTF-8'?>\n");
    report.append("<wyn5_report>\n");

    // One holder for both, as the command always read them: without "end" the end is the start.
    std::string text;
    params.get("start", text);
    time_t start = 0;
    const int start_rc = checked_text_to_time(text, start);
    params.get("end", text);
    time_t end = 0;
    const int end_rc = checked_text_to_time(text, end);
    if (start_rc != 0 || end_rc != 0) {
        // Sent to the core, such a time would reach it as another one.
        send_failure_page(page, "user_download_refused.xml");
        return 0;
    }

    try {
        client.call(rpc_traffic_detail);
        client.put_int(0);
        client.put_time(start);
        client.put_time(end);
        client.send();
        const int n = checked_count(client.get_int());
        ProtocolNames protocols;
        TrafficRecord r;
        std::string line;
        for (int i = 0; i < n; ++i) {
            read_traffic_record(client, r);
            line = "<item ";
            add_attribute(line, "time", report_attribute(record_time_text(r.time)));
            // Cut first, escape after, so that a cut never splits an entity reference.
            add_attribute(
                line, "service_name",
                report_attribute(record_value(format_labelled(r.service_name, r.service))));
            add_attribute(line, "account_id", format_int(r.account));
            add_attribute(line, "tclass",
                          report_attribute(record_value(format_labelled(r.tclass_name, r.tclass))));
            add_attribute(line, "s_addr", format_ipv4(r.s_addr));
            add_attribute(line, "d_addr", format_ipv4(r.d_addr));
            add_attribute(line, "packets", format_int(r.packets));
            add_attribute(line, "bytes", format_int(r.bytes));
            add_attribute(line, "s_port", format_int(r.s_port));
            add_attribute(line, "d_port", format_int(r.d_port));
            add_attribute(line, "proto", report_attribute(protocols.name(r.proto)));
            line += "/>\n";
            report.append(line);
        }
        report.append("</wyn5_report>\n");
        end_answer(client);
    } catch (int) {
        fprintf(stderr, "Exception in user_Download!\n");
        // Saved as a file, a report cut short would look like a good one.
        send_failure_page(page, "user_download_fault.xml");
        return 0;
    }

    page.add_header("Content-Length: " + std::to_string(report.size()));
    page.send_headers();
    for (const std::string& piece : report.pieces()) {
        page.print(piece);
    }
    return 0;
}

}  // namespace WYN
