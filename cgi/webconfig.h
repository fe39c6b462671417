// WebConfig: the web programs' key=value settings file, read into a table of keys with one
// or more values each (file order kept). A lookup gives the first value of a key, or "".
// One process-wide instance, created on first use and never destroyed.
#pragma once

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace WYN {

class WebConfig {
  public:
    WebConfig() = default;
    virtual ~WebConfig() = default;
    WebConfig(const WebConfig&) = delete;
    WebConfig& operator=(const WebConfig&) = delete;

    static WebConfig* instance();

    // Reads the file and adds its entries: 0 when read, -1 when it cannot be opened or read.
    int import(const std::string& path);
    // Reads an already open stream to its end; 0, or -1 when a read failed.
    int import(std::FILE* file);

    // out := the key's first value, "" when absent.
    void get(const std::string& key, std::string& out) const;
    // Copies the first value into buffer as a NUL-terminated text cut to size.
    void get(const char* key, char* buffer, std::size_t size) const;
    // out := every value of the key in file order.
    void get(const std::string& key, std::vector<std::string>& out) const;

    void add(const std::string& key, const std::string& value);
    void add(const char* key, const char* value);

    // Removes blanks, CR and LF from both ends of text, in place (tabs stay).
    static void trim(char* text);

  private:
    std::map<std::string, std::vector<std::string>> values_;
};

// The settings file of the web programs: WYN5_WEB_CONFIG when set and not empty, else the
// installed "/kalvo/wyn5/web5.cfg". The web server sets the variable; a client cannot.
std::string web_config_path();

}  // namespace WYN
