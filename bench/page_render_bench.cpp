// Rendering a start page through web/basic.xslt: the user_reports template with a facts row
// and N account rows, transformed to HTML (written to /dev/null). Shows that the style sheet's
// row handling stays linear: 20,000 rows should take about as long per row as 1,000.
// In the same run xsltproc applies the same style sheet with the same parameters to the same
// document, saved to a file; the render is timed reading that file too, so that both do the
// same work but xsltproc's start-up. Both are timed in CPU seconds (xsltproc's from its own
// process), and the ratio is printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cgi/cmd.h"
#include "cgi/page.h"
#include "cgi/xml_holders.h"

extern char** environ;

namespace {

const char kKey[] = "0123456789abcdef0123456789abcdef";
const char kXsltproc[] = "/usr/bin/xsltproc";

class BenchCmd : public WYN::Cmd {
  public:
    int register_self() override { return 0; }
    int run(xmlDocPtr, WYN::CgiParams&, WYN::DexoClient&, WYN::Page&) override { return 0; }
};

std::string web_dir() {
    const char* src = getenv("WYN_SOURCE_DIR");
    return std::string(src != nullptr ? src : ".") + "/web";
}

// The start page's document with N account rows, or null when the template is not readable.
xmlDocPtr start_page_doc(int64_t rows) {
    xmlKeepBlanksDefault(0);
    xmlDocPtr doc = xmlReadFile("user_reports.xml", nullptr, XML_PARSE_NONET);
    if (doc == nullptr) {
        return nullptr;
    }
    BenchCmd cmd;
    xmlNodePtr db = WYN::Cmd::db_node(doc);
    cmd.add_named_row({{"id", "101"}, {"login", "alice"}, {"full_name", "Alice Example"}},
                      "user_info", db);
    std::vector<std::vector<std::string>> list;
    for (int64_t i = 0; i < rows; ++i) {
        list.push_back({std::to_string(5000 + i), "12.50", "0.00"});
    }
    cmd.add_rows(list, "accounts_list", db);
    return doc;
}

std::map<int64_t, std::string>& saved_paths() {
    static std::map<int64_t, std::string> paths;
    return paths;
}

// The document of N rows saved once per process, for xsltproc and the render from a file.
std::string saved_doc(int64_t rows) {
    std::map<int64_t, std::string>& paths = saved_paths();
    auto found = paths.find(rows);
    if (found != paths.end()) {
        return found->second;
    }
    char path[] = "/tmp/wyn_page_render_XXXXXX.xml";
    const int fd = mkstemps(path, 4);
    if (fd < 0) {
        return "";
    }
    close(fd);
    WYN::XmlDocHolder doc(start_page_doc(rows));
    if (!doc || xmlSaveFile(path, doc.get()) < 0) {
        unlink(path);
        return "";
    }
    return paths[rows] = path;
}

void remove_saved_docs() {
    for (const auto& saved : saved_paths()) {
        unlink(saved.second.c_str());
    }
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds per iteration of each measurement, by name and rows, for the closing ratio.
std::map<std::pair<std::string, int64_t>, double>& cpu_per_iteration() {
    static std::map<std::pair<std::string, int64_t>, double> figures;
    return figures;
}

// Standard output to /dev/null for the life of the object.
class QuietStdout {
  public:
    QuietStdout() : saved_(dup(1)), null_(open("/dev/null", O_WRONLY)) {
        fflush(stdout);
        dup2(null_, 1);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        close(null_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_;
    int null_;
};

void render(xmlDocPtr doc) {
    WYN::Page page;
    page.add_header("Content-Type: text/html; charset=UTF-8");
    page.set_skey(kKey);
    page.params()["cur_lang"] = "'en'";
    page.render(doc);
}

void BM_RenderStartPage(benchmark::State& state) {
    if (chdir(web_dir().c_str()) != 0) {
        state.SkipWithError("no web directory (set WYN_SOURCE_DIR)");
        return;
    }
    WYN::XmlDocHolder doc(start_page_doc(state.range(0)));
    if (!doc) {
        state.SkipWithError("user_reports.xml not readable");
        return;
    }
    QuietStdout quiet;
    for (auto _ : state) {
        render(doc.get());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RenderStartPage)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The render with the document read from the saved file, as xsltproc reads it.
void BM_RenderStartPageFromFile(benchmark::State& state) {
    if (chdir(web_dir().c_str()) != 0) {
        state.SkipWithError("no web directory (set WYN_SOURCE_DIR)");
        return;
    }
    const std::string path = saved_doc(state.range(0));
    if (path.empty()) {
        state.SkipWithError("the document could not be saved");
        return;
    }
    QuietStdout quiet;
    const double start = process_cpu_seconds();
    for (auto _ : state) {
        WYN::XmlDocHolder doc(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET));
        render(doc.get());
    }
    cpu_per_iteration()[{"render", state.range(0)}] =
        (process_cpu_seconds() - start) / static_cast<double>(state.iterations());
    state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_RenderStartPageFromFile)->Arg(20000)->Unit(benchmark::kMillisecond);

// xsltproc on the same file; the iteration time is the CPU time (user + system) of its process.
void BM_XsltprocStartPage(benchmark::State& state) {
    if (access(kXsltproc, X_OK) != 0) {
        state.SkipWithError("xsltproc not installed");
        return;
    }
    if (chdir(web_dir().c_str()) != 0) {
        state.SkipWithError("no web directory (set WYN_SOURCE_DIR)");
        return;
    }
    const std::string path = saved_doc(state.range(0));
    if (path.empty()) {
        state.SkipWithError("the document could not be saved");
        return;
    }
    const std::string key = std::string("'") + kKey + "'";
    std::vector<const char*> argv = {kXsltproc,  "--param", "skey__",     key.c_str(),  "--param",
                                     "cur_lang", "'en'",    "basic.xslt", path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    double total = 0;
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, kXsltproc, &actions, nullptr, const_cast<char* const*>(argv.data()),
                        environ) != 0) {
            state.SkipWithError("xsltproc did not start");
            break;
        }
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("xsltproc failed");
            break;
        }
        const double cpu =
            static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        state.SetIterationTime(cpu);
        total += cpu;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (state.iterations() > 0) {
        cpu_per_iteration()[{"xsltproc", state.range(0)}] =
            total / static_cast<double>(state.iterations());
    }
    state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_XsltprocStartPage)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& figures = cpu_per_iteration();
    const auto render = figures.find({"render", 20000});
    const auto xsltproc = figures.find({"xsltproc", 20000});
    if (render != figures.end() && xsltproc != figures.end() && xsltproc->second > 0) {
        printf(
            "page_render: 20,000 rows in %.1f ms CPU beside xsltproc's %.1f ms: %.2f x "
            "(goal at most 1.2)\n",
            render->second * 1e3, xsltproc->second * 1e3, render->second / xsltproc->second);
    }
    remove_saved_docs();
    return 0;
}
