#include "settings/globalflagregistry.h"

#include <cstdlib>

namespace global_flags {
bool useBlake = false;
bool useBlake3 = false;
bool usePoly1305 = false;
bool disableHash = false;
bool simpleHash = false;
bool channelRoutes = false;
bool useMMSG = false;  // accepted and listed only: the UDP data sockets batch by default
bool bondingProxy = false;
bool tapInterface = false;
bool encryption = false;
}  // namespace global_flags

namespace {

// Constant-initialised, so registrations from any translation unit find it in a defined state.
GlobalFlagRegistry* registry = nullptr;

// One table, so the listing order does not depend on the order in which files are initialised.
struct FlagTable {
    FlagTable() {
        using namespace global_flags;
        const GlobalFlagEntry flags[] = {
            {"useBlake", &useBlake},         {"useBlake3", &useBlake3},
            {"usePoly1305", &usePoly1305},   {"disableHash", &disableHash},
            {"simpleHash", &simpleHash},     {"channelRoutes", &channelRoutes},
            {"useMMSG", &useMMSG},           {"bondingProxy", &bondingProxy},
            {"tapInterface", &tapInterface}, {"encryption", &encryption},
        };
        for (const GlobalFlagEntry& f : flags)
            register_global_flag(f.name, f.flag);
    }
} flag_table;

}  // namespace

GlobalFlagRegistry* GlobalFlagRegistry::instance() {
    return registry;
}

void GlobalFlagRegistry::destroy() {
    delete registry;
    registry = nullptr;
}

void register_global_flag(const std::string& name, bool* flag) {
    if (!registry) {
        registry = new GlobalFlagRegistry;
        std::atexit(GlobalFlagRegistry::destroy);
    }
    registry->entries_.push_back({name, flag});
}
