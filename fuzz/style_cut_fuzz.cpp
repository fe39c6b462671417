// Feeds arbitrary style sheet texts to the template cut. A cut text keeps every line end of the
// original and is never longer.
#include <libxml/parser.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/style_prune.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static xmlDocPtr source = [] {
        const char page[] =
            "<WYN><title>t</title><menu><item href=\"x\">i</item></menu><db/></WYN>";
        return xmlReadMemory(page, sizeof page - 1, "page.xml", nullptr, XML_PARSE_NONET);
    }();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string cut = WYN::cut_unused_templates(text, source);
    if (!cut.empty() &&
        (cut.size() > text.size() ||
         std::count(cut.begin(), cut.end(), '\n') != std::count(text.begin(), text.end(), '\n'))) {
        __builtin_trap();
    }
    return 0;
}
