// Rendering a start page through web/basic.xslt: the user_reports template with a facts row
// and N account rows, transformed to HTML (written to /dev/null). Shows that the style sheet's
// row handling stays linear: 20,000 rows should take about as long per row as 1,000.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgi/cmd.h"
#include "cgi/page.h"
#include "cgi/xml_holders.h"

namespace {

class BenchCmd : public WYN::Cmd {
public:
    int register_self() override { return 0; }
    int run(xmlDocPtr, WYN::CgiParams&, WYN::DexoClient&, WYN::Page&) override { return 0; }
};

std::string web_dir() {
    const char* src = getenv("WYN_SOURCE_DIR");
    return std::string(src != nullptr ? src : ".") + "/web";
}

void BM_RenderStartPage(benchmark::State& state) {
    if (chdir(web_dir().c_str()) != 0) {
        state.SkipWithError("no web directory (set WYN_SOURCE_DIR)");
        return;
    }
    xmlKeepBlanksDefault(0);
    WYN::XmlDocHolder doc(xmlReadFile("user_reports.xml", nullptr, XML_PARSE_NONET));
    if (!doc) {
        state.SkipWithError("user_reports.xml not readable");
        return;
    }
    BenchCmd cmd;
    xmlNodePtr db = WYN::Cmd::db_node(doc.get());
    cmd.add_named_row({{"id", "101"}, {"login", "alice"}, {"full_name", "Alice Example"}},
                      "user_info", db);
    std::vector<std::vector<std::string>> rows;
    for (int64_t i = 0; i < state.range(0); ++i) {
        rows.push_back({std::to_string(5000 + i), "12.50", "0.00"});
    }
    cmd.add_rows(rows, "accounts_list", db);

    fflush(stdout);
    const int saved = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    for (auto _ : state) {
        WYN::Page page;
        page.add_header("Content-Type: text/html; charset=UTF-8");
        page.set_skey("0123456789abcdef0123456789abcdef");
        page.params()["cur_lang"] = "'en'";
        page.render(doc.get());
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null_fd);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RenderStartPage)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
