// The module registry from its first use: insertion order and messages, duplicates, failing
// and nested init callbacks, the well-known slots and the rehash of every module.
#include "framework/mod_map.h"

#include <gtest/gtest.h>

#include "framework/log_capture.h"
#include "framework/logger.h"
#include "framework/mod_rehash.h"
#include "framework/wyn_config.h"

namespace WYN {
namespace {

// Runs first (declaration order) while the registry does not exist yet.
TEST(ModMap, FirstUseInsertsRehashManagerThenConfig) {
    // The capture starts before the registry's first use, so it records the messages that the
    // constructor logs.
    LogCapture log;
    ModMap* registry = ModMap::instance();
    EXPECT_EQ(registry->key(), "ModMap");
    ASSERT_NE(registry->rehash_manager(), nullptr);
    EXPECT_EQ(get_rehash_manager(), registry->rehash_manager());
    EXPECT_EQ(registry->find_module("rehash"), static_cast<ModTop*>(registry->rehash_manager()));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Rehash: Rehash manager started",
                                        "ModMap: Sub-Module 'rehash' inserted..."}));
    // Each line starts with a 9-character level prefix: the manager's start message is debug and
    // the insertion message is notice.
    EXPECT_EQ(log.lines().at(0).substr(0, 9), "?Debug : ");
    EXPECT_EQ(log.lines().at(1).substr(0, 9), " Notice: ");

    log.clear();
    // On first use only the rehash slot is filled; the config slot stays null until set_config.
    EXPECT_EQ(get_config(), nullptr);
    auto* config = new WYNConfig("");
    EXPECT_EQ(registry->set_config(config), 0);
    EXPECT_EQ(get_config(), config);
    EXPECT_EQ(config->owner(), registry);
    // insert_module lists every present key at debug level before it checks for duplicates, so the
    // one "rehash" line comes first.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"ModMap: Module <rehash> exist",
                                        "ModMap: Sub-Module 'config' inserted..."}));
    EXPECT_EQ(log.lines().at(0).substr(0, 9), "?Debug : ");

    // A second module under the same key is refused; the slot still takes it.
    log.clear();
    int errors = registry->period_errors();
    auto* second = new WYNConfig("");
    EXPECT_EQ(registry->set_config(second), 22);
    // The setter stores the second config in its slot before the insertion is refused with 22, so
    // the getter and the table now disagree.
    EXPECT_EQ(get_config(), second);
    EXPECT_EQ(registry->find_module("config"), config);
    EXPECT_EQ(registry->period_errors(), errors + 1);
    // Existing keys are listed in map order, "config" before "rehash", and then the refusal is
    // logged at error level.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"ModMap: Module <config> exist",
                                                        "ModMap: Module <rehash> exist",
                                                        "ModMap: Module 'config' already exist"}));
    EXPECT_EQ(log.lines().at(2).substr(0, 9), " ERROR : ");
    // Restores the slot to the registered config for later tests; the refused one is deleted
    // because the registry never stored it.
    registry->set_config(config);
    delete second;
}

// A nonzero init result makes insert_module throw initException.
int fail_init(ModTop*, ModMap*) {
    return 5;
}

// A global, because the callback receives only the module and the registry.
ModTop* nested_module = nullptr;
int insert_nested(ModTop*, ModMap* registry) {
    // The registry lock is re-entrant: an init callback may insert from the same thread.
    return registry->insert_module(nested_module);
}

TEST(ModMap, InsertionResultsAndInitCallbacks) {
    ModMap* registry = ModMap::instance();
    LogCapture log;
    int errors = registry->period_errors();
    EXPECT_EQ(registry->insert_module(nullptr), 2);
    EXPECT_EQ(registry->period_errors(), errors + 1);

    // Registered modules live on; the registry never deletes them while the program runs.
    ModTop* failing = new ModTop("Failing", "failing");
    failing->set_init_callback(&fail_init);
    log.clear();
    // Errors rise by two in all: one for the null module and one for this failed init.
    EXPECT_THROW(registry->insert_module(failing), ModMap::initException);
    EXPECT_EQ(registry->find_module("failing"), nullptr);
    EXPECT_EQ(registry->period_errors(), errors + 2);
    EXPECT_EQ(log.messages().back(), "ModMap: Error loading module 'failing'");
    // The key is free again.
    failing->set_init_callback(nullptr);
    size_t before = registry->module_count();
    EXPECT_EQ(registry->insert_module(failing), 0);
    EXPECT_EQ(registry->module_count(), before + 1);

    // An exception from an init callback passes to the caller; the key is not kept either.
    ModTop* throwing = new ModTop("Throwing", "throwing");
    // The int is rethrown unchanged and the key is erased; the module is deleted here since the
    // registry keeps no pointer to it.
    throwing->set_init_callback([](ModTop*, ModMap*) -> int { throw 32; });
    EXPECT_THROW(registry->insert_module(throwing), int);
    EXPECT_EQ(registry->find_module("throwing"), nullptr);
    delete throwing;

    ModTop* outer = new ModTop("Outer", "outer");
    nested_module = new ModTop("Nested", "nested");
    outer->set_init_callback(&insert_nested);
    int events = registry->period_events();
    // "outer" is stored before its init runs, which inserts "nested" while the lock is held; two
    // successful insertions count two events.
    EXPECT_EQ(registry->insert_module(outer), 0);
    EXPECT_EQ(registry->find_module("outer"), outer);
    EXPECT_EQ(registry->find_module("nested"), nested_module);
    EXPECT_EQ(registry->period_events(), events + 2);

    // The slots of the DBA module and the logger.
    EXPECT_EQ(get_dba_module(), nullptr);
    ModTop* dba = new ModTop("DBA", "dba");
    EXPECT_EQ(registry->set_dba(dba), 0);
    EXPECT_EQ(get_dba_module(), dba);
    // The logger's slot is set and it is registered under "logger".
    EXPECT_EQ(registry->set_logger(Logger::instance()), 0);
    EXPECT_EQ(registry->logger(), Logger::instance());
    EXPECT_EQ(registry->find_module("logger"), Logger::instance());

    EXPECT_STREQ(get_version(), "5.2.1");
    EXPECT_STREQ(get_build(), "007");
}

TEST(ModMap, RehashReopensLogsThenEveryModuleAndTheRegistryReport) {
    ModMap* registry = ModMap::instance();
    // The logger is already registered, so this returns 22 and is ignored; the slot keeps the same
    // logger.
    registry->set_logger(Logger::instance());
    ModTop* first = new ModTop("Alpha", "a-module");
    ModTop* second = new ModTop("Zeta", "z-module");
    registry->insert_module(first);
    registry->insert_module(second);
    LogCapture log;
    // The expected order is the logger's reopen message, the registry's notice, one stats line per
    // module in key order, and then the registry's own report.
    EXPECT_EQ(registry->rehash(), 0);

    std::vector<std::string> expected_names;
    expected_names.push_back("WYN5 Logger: New `?Debug : ' stream: " + log.path());
    expected_names.push_back("ModMap: Log file reopened");
    std::vector<std::string> keys;
    // Listed in sorted order to match the map's iteration; keys that are not registered, such as
    // "throwing", are skipped by the null check below.
    for (const char* key : {"a-module", "config", "dba", "failing", "logger", "nested", "outer",
                            "rehash", "throwing", "z-module"}) {
        ModTop* module = registry->find_module(key);
        if (module != nullptr) {
            expected_names.push_back(std::string(module->name()) + ": \tStats for ");
        }
    }
    expected_names.push_back("ModMap: \tStats for ");
    std::vector<std::string> lines = log.lines();
    std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), expected_names.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].substr(0, expected_names[i].size()), expected_names[i]);
        // From index 2 on, every line is a stats report.
        if (i >= 2) {
            EXPECT_EQ(lines[i].substr(0, 9), "-Stats : ");
        }
    }
    EXPECT_EQ(lines[1].substr(0, 9), " Notice: ");
    EXPECT_EQ(ModMap::rehash_all(nullptr), 2);
}

class Listener : public Rehash {
  public:
    // Records the pointer value plus both integers; the manager ignores the returned 1 and still
    // returns 0.
    int on_rehash(void* data, int a, int b) override {
        seen = static_cast<int>(reinterpret_cast<intptr_t>(data)) + a + b;
        return 1;
    }
    int seen = 0;
};

TEST(ModMap, RehashManagerForwardsToListenersAndDropsThemOnDestruction) {
    ModRehash* manager = ModMap::instance()->rehash_manager();
    LogCapture log;
    // With no listeners the broadcast does nothing and returns 0.
    EXPECT_EQ(manager->on_rehash(nullptr, 1, 2), 0);
    auto* listener = new Listener;
    manager->add_listener(listener);
    EXPECT_EQ(listener->manager, manager);
    EXPECT_EQ(manager->on_rehash(reinterpret_cast<void*>(100), 1, 2), 0);
    // 100 + 1 + 2 = 103.
    EXPECT_EQ(listener->seen, 103);
    log.clear();
    // The Rehash destructor sees its manager set and removes itself, which logs the debug message.
    delete listener;
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Rehash: Rehash messages listener removed..."});
    // Never added, so its manager stays null and its destructor removes nothing; the explicit
    // removal below finds no entry and warns.
    Listener stranger;
    log.clear();
    manager->remove_listener(&stranger);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Rehash: Attempt to unload unexistent Rehash listener..."});
    EXPECT_EQ(log.lines().at(0).substr(0, 9), " Warn  : ");
}

}  // namespace
}  // namespace WYN
