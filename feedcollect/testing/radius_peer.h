// Test helpers for the scratch FreeRADIUS server (scripts/servers/freeradius.sh): its settings
// from the environment, and the entries of its detail file.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace feedtest {

struct RadiusPeer {
    std::string host;
    int port = 0;
    std::string secret;
    std::string detail;  // path of the detail file
};

// False when the tests were started without the server.
inline bool radius_peer(RadiusPeer& peer) {
    const char* port = std::getenv("WYN_TEST_RADIUS_PORT");
    const char* secret = std::getenv("WYN_TEST_RADIUS_SECRET");
    const char* detail = std::getenv("WYN_TEST_RADIUS_DETAIL");
    if (port == nullptr || secret == nullptr || detail == nullptr)
        return false;
    const char* host = std::getenv("WYN_TEST_RADIUS_HOST");
    peer.host = host != nullptr ? host : "127.0.0.1";
    peer.port = std::atoi(port);
    peer.secret = secret;
    peer.detail = detail;
    return true;
}

inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// One accounting entry of the detail file: attribute name to value (quotes removed).  A name
// that occurs twice keeps its first value.
using DetailEntry = std::map<std::string, std::string>;

inline std::vector<DetailEntry> read_detail(const std::string& path) {
    std::vector<DetailEntry> entries;
    std::ifstream in(path);
    DetailEntry entry;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!entry.empty())
                entries.push_back(entry);
            entry.clear();
            continue;
        }
        if (line[0] != '\t')
            continue;  // the time line that opens an entry
        const size_t equals = line.find(" = ");
        if (equals == std::string::npos)
            continue;
        std::string name = line.substr(1, equals - 1);
        std::string value = line.substr(equals + 3);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        entry.emplace(name, value);
    }
    if (!entry.empty())
        entries.push_back(entry);
    return entries;
}

// The entries whose attribute name has the value.
inline std::vector<DetailEntry> detail_entries_with(const std::string& path,
                                                    const std::string& name,
                                                    const std::string& value) {
    std::vector<DetailEntry> out;
    for (const DetailEntry& e : read_detail(path)) {
        auto it = e.find(name);
        if (it != e.end() && it->second == value)
            out.push_back(e);
    }
    return out;
}

}  // namespace feedtest

// Skips the test without the server, fails it under CI=true.
#define REQUIRE_RADIUS_PEER(peer)                                      \
    do {                                                               \
        if (!feedtest::radius_peer(peer)) {                            \
            if (feedtest::under_ci())                                  \
                FAIL() << "no FreeRADIUS (WYN_TEST_RADIUS_* unset)";   \
            GTEST_SKIP() << "no FreeRADIUS (WYN_TEST_RADIUS_* unset)"; \
        }                                                              \
    } while (0)
