// Framework module base.
#include "framework/mod_top.h"

namespace WYN {

// An empty key falls back to the title, so ModTop("Slow", "") is held under the key "Slow".
ModTop::ModTop(const std::string& title, const std::string& key)
    : StatMod(title), key_(key.empty() ? title : key) {}

ModTop::~ModTop() = default;

int ModTop::init(ModMap* registry) {
    owner_ = registry;
    reset();
    // The callback's result becomes init's result; with no callback set, init returns 0.
    return init_callback_ != nullptr ? init_callback_(this, registry) : 0;
}

int ModTop::cleanup(ModMap* registry) {
    owner_ = nullptr;
    rehash();
    return cleanup_callback_ != nullptr ? cleanup_callback_(this, registry) : 0;
}

}  // namespace WYN
