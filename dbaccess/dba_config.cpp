// Settings of the database layer.
#include "dbaccess/dba_config.h"

#include <climits>
#include <cstdlib>

#include "framework/wyn_config.h"

namespace WYN {

// value starts empty and is returned as get_value leaves it, so an absent key yields "".
std::string config_text(WYNConfig* config, const std::string& key) {
    std::string value;
    config->get_value(key, value);
    return value;
}

// strtol returns 0 when no number leads the text; "99999999999" gives INT_MAX where long is wider
// than int.
int leading_int(const std::string& text) {
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace WYN
