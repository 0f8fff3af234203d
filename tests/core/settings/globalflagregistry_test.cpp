/*
 * Checks the shared list of named on/off flags: its contents and order, and how it is torn down
 * and built up again. The registry outlives a single test, so the test that destroys it saves the
 * entries first and registers them again in the same order.
 */
#include "settings/globalflagregistry.h"

#include <gtest/gtest.h>

namespace {

TEST(GlobalFlagRegistry, HoldsTheTenFlagsInListingOrderAllOff) {
    using namespace global_flags;
    const GlobalFlagEntry expected[] = {
        {"useBlake", &useBlake},         {"useBlake3", &useBlake3},
        {"usePoly1305", &usePoly1305},   {"disableHash", &disableHash},
        {"simpleHash", &simpleHash},     {"channelRoutes", &channelRoutes},
        {"useMMSG", &useMMSG},           {"bondingProxy", &bondingProxy},
        {"tapInterface", &tapInterface}, {"encryption", &encryption},
    };
    const GlobalFlagRegistry* registry = GlobalFlagRegistry::instance();
    ASSERT_NE(registry, nullptr);
    const auto& entries = registry->entries();
    // A fatal check, because the loop indexes expected by the size of entries.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].name) << i;
        // Comparing addresses catches a name tied to the wrong variable, which equal false values
        // would hide.
        EXPECT_EQ(entries[i].flag, expected[i].flag) << entries[i].name;
        EXPECT_FALSE(*entries[i].flag) << entries[i].name;
    }
}

TEST(GlobalFlagRegistry, DestroyIsIdempotentAndRegistrationRecreates) {
    // This has to be a copy, as it is read again after destroy().
    const std::vector<GlobalFlagEntry> saved = GlobalFlagRegistry::instance()->entries();
    GlobalFlagRegistry::destroy();
    // Asking for the instance does not create one; the first registration below does.
    EXPECT_EQ(GlobalFlagRegistry::instance(), nullptr);
    GlobalFlagRegistry::destroy();
    EXPECT_EQ(GlobalFlagRegistry::instance(), nullptr);

    for (const GlobalFlagEntry& e : saved)
        register_global_flag(e.name, e.flag);
    ASSERT_NE(GlobalFlagRegistry::instance(), nullptr);
    EXPECT_EQ(GlobalFlagRegistry::instance()->entries().size(), saved.size());
}

}  // namespace
