// How the database layer reads its settings from the installed configuration module: text
// lookups, and the leading decimal integer of a text as atoi reads it (0 when the text does not
// start with a number, clamped to the range of int).
#pragma once

#include <string>

namespace WYN {

class WYNConfig;

// REQUIRES: config is not null.  The key's first value, or "".
std::string config_text(WYNConfig* config, const std::string& key);

int leading_int(const std::string& text);

}  // namespace WYN
