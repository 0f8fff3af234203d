// Process-wide named switches toggled from the command line before any thread starts; the code
// that uses a flag reads its boolean directly.
#pragma once

#include <string>
#include <vector>

namespace global_flags {
extern bool useBlake;
extern bool useBlake3;
extern bool usePoly1305;
extern bool disableHash;
extern bool simpleHash;
extern bool channelRoutes;
extern bool useMMSG;
extern bool bondingProxy;
extern bool tapInterface;
extern bool encryption;
}  // namespace global_flags

struct GlobalFlagEntry {
    std::string name;
    bool* flag;
};

class GlobalFlagRegistry {
  public:
    // None until the first registration.
    static GlobalFlagRegistry* instance();
    // Frees the registry; later calls find none and do nothing.
    static void destroy();

    const std::vector<GlobalFlagEntry>& entries() const { return entries_; }

  private:
    friend void register_global_flag(const std::string& name, bool* flag);
    std::vector<GlobalFlagEntry> entries_;
};

void register_global_flag(const std::string& name, bool* flag);
