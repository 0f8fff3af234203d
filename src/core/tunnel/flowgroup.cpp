/*
 * Unlists flows by a linear search that does not preserve the order of the rest, and logs reported
 * errors.
 */
#include "tunnel/flowgroup.h"

#include <algorithm>

#include "base/log.h"

void FlowGroup::remove(Flow* flow) {
    auto it = std::find(active_.begin(), active_.end(), flow);
    if (it == active_.end())
        return;
    *it = active_.back();
    active_.pop_back();
}

void FlowGroup::reportError(const std::string& message, bool restart) {
    (void)restart;
    LOG(logging::kError, "{}", message);
}
