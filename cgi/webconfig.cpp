// WebConfig: line rules of the web programs' settings file.
#include "cgi/webconfig.h"

#include <cstdlib>
#include <cstring>

namespace WYN {

WebConfig* WebConfig::instance() {
    // Created on first call and never deleted, so the pointer stays valid until the process ends.
    static WebConfig* config = new WebConfig();
    return config;
}

int WebConfig::import(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return -1;
    }
    // A file that opens but cannot be read (a directory, an I/O error) counts as unreadable.
    const int r = import(file);
    std::fclose(file);
    return r;
}

int WebConfig::import(std::FILE* file) {
    // A line longer than the buffer arrives in pieces; each piece is a line of its own.
    char line[4096];
    // fgets keeps the line feed; trim removes it before the checks below.
    while (std::fgets(line, sizeof line, file) != nullptr) {
        trim(line);
        // Comment markers are checked after trimming, so "  ;z=3" is skipped; a tab is not
        // trimmed, so "\t;x" would not be.
        if (line[0] == '\0' || line[0] == ';' || line[0] == '#') {
            continue;
        }
        // Only the first '=' splits, so "url=a=b=c" gives the value "a=b=c"; lines with no '=' are
        // dropped.
        char* eq = std::strchr(line, '=');
        if (eq == nullptr) {
            continue;
        }
        *eq = '\0';
        char* value = eq + 1;
        trim(line);
        trim(value);
        // A repeated key appends, so earlier values stay first and lookups keep returning the
        // first one.
        add(line, value);
    }
    // ferror tells a read failure apart from a normal end of file.
    return std::ferror(file) ? -1 : 0;
}

void WebConfig::get(const std::string& key, std::string& out) const {
    out.clear();
    auto it = values_.find(key);
    if (it != values_.end() && !it->second.empty()) {
        out = it->second.front();
    }
}

void WebConfig::get(const char* key, char* buffer, std::size_t size) const {
    if (buffer == nullptr || size == 0) {
        return;
    }
    std::string value;
    get(std::string(key), value);
    // At most size-1 bytes leave room for the NUL: "abcdef" with size 4 gives "abc".
    std::size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
}

void WebConfig::get(const std::string& key, std::vector<std::string>& out) const {
    auto it = values_.find(key);
    // An absent key replaces whatever out held with an empty vector.
    out = it != values_.end() ? it->second : std::vector<std::string>();
}

void WebConfig::add(const std::string& key, const std::string& value) {
    values_[key].push_back(value);
}

void WebConfig::add(const char* key, const char* value) {
    add(std::string(key), std::string(value));
}

void WebConfig::trim(char* text) {
    auto trimmed = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    char* start = text;
    while (trimmed(*start)) {
        ++start;
    }
    std::size_t len = std::strlen(start);
    while (len > 0 && trimmed(start[len - 1])) {
        --len;
    }
    // memmove is needed because start lies inside the same buffer as text.
    std::memmove(text, start, len);
    text[len] = '\0';
}

std::string web_config_path() {
    const char* path = std::getenv("WYN5_WEB_CONFIG");
    // An empty variable counts as unset.
    return path != nullptr && *path != '\0' ? path : "/kalvo/wyn5/web5.cfg";
}

}  // namespace WYN
