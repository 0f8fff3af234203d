/*
 * Prints one time-stamped line per attribute, skipping messages whose name and value are both
 * empty and cutting the newline that ctime_r adds.
 */
#include "logger.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace vxg {

void logger::update(message* msg) {
    const attribute a = msg->value();
    if (a.first.empty() && a.second.empty())
        return;
    const time_t now = time(nullptr);
    char when[32] = "";
    ctime_r(&now, when);
    when[strcspn(when, "\n")] = '\0';
    std::printf("LOG (%s): %s: %s\n", when, a.first.c_str(), a.second.c_str());
}

}  // namespace vxg
