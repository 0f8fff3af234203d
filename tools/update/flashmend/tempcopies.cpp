/*
 * Owns one private directory and the list of copies made in it. create comes first, pathFor then
 * names a copy, added registers it, and removeAll deletes what was registered and finally the
 * directory itself.
 */
#include "tempcopies.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "log.h"
#include "stopsignal.h"

TempCopies tempCopies;

namespace {

constexpr size_t kMaxBaseName = 255;

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void TempCopies::create(const std::string& parent) {
    // mkdtemp replaces the six X characters in place, so the string then holds the real name.
    std::string pattern = parent + "/flashmend.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        systemError("%s", pattern.c_str());
    directory_ = pattern;
    catchStopSignals();
}

std::string TempCopies::pathFor(size_t index, const std::string& file) const {
    std::string name = std::to_string(index) + "-" + baseName(file);
    // The index stands in front, so cutting an overlong name leaves it unique.
    return directory_ + "/" + name.substr(0, kMaxBaseName);
}

void TempCopies::removeAll(bool strict) {
    // Each entry leaves the list first, so an exit on a failure does not retry it.
    while (!copies_.empty()) {
        std::string copy = copies_.back();
        copies_.pop_back();
        if (unlink(copy.c_str()) == 0)
            continue;
        if (errno == ENOENT)
            systemLog("%s", copy.c_str());
        else if (strict)
            systemError("%s", copy.c_str());
    }
    std::string directory = directory_;
    // Cleared before rmdir, so a second call finds nothing left to do.
    directory_.clear();
    if (!directory.empty() && rmdir(directory.c_str()) < 0 && strict)
        systemError("%s", directory.c_str());
}
