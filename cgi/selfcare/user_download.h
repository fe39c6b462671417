// user_Download, the command "download": the subscriber's IP traffic records of the period
// start to end (Unix times) as the XML file report.xml, one empty element per record. It has
// no template and writes the whole response itself: its own headers, then the document. An
// answer that fails (a thrown code, an answer cut short, a negative count) sends no file but
// the HTML page of user_download_fault.xml, saying that the report could not be made. A start
// or end outside the core's 32-bit times (1970 to 2038-01-19 03:14:07 UTC) is not sent: the
// page of user_download_refused.xml says that the period cannot be reported. An absent or
// non-numeric start or end is 0.
#pragma once

#include "cgi/cmd.h"

namespace WYN {

class user_Download : public Cmd {
  public:
    int register_self() override;
    int run(xmlDocPtr doc, CgiParams& params, DexoClient& client, Page& page) override;
};

// value as it may stand between apostrophes in the report: "&", "<" and "'" as entity
// references; each control byte but tab, LF and CR, each byte outside a well-formed UTF-8
// sequence and each U+FFFE or U+FFFF as "?". Valid UTF-8 stays unchanged.
std::string report_attribute(const std::string& value);

}  // namespace WYN
