/*
 * Keeps group membership in step with the sender's backlog: handing out the last unsent fragment
 * unlists the flow, and taking one back lists it again.
 */
#include "tunnel/flow.h"

#include "tunnel/flowgroup.h"

Flow::Flow(uint16_t index, FlowGroup& group, PacketCache& cache, uint32_t queueLength)
    : index_(index), group_(group), sender_(cache, queueLength) {}

Flow::~Flow() {
    if (inGroup_)
        group_.remove(this);
}

std::optional<FragmentView> Flow::nextFragment() {
    std::optional<FragmentView> fragment = sender_.takeNext();
    if (sender_.unsent() == 0 && inGroup_) {
        group_.remove(this);
        inGroup_ = false;
    }
    return fragment;
}

bool Flow::undoSend(uint32_t fragment) {
    if (!sender_.undoSend(fragment))
        return false;
    joinGroup();
    return true;
}

void Flow::joinGroup() {
    // After an undo the flow may still be listed, when other fragments were waiting.
    if (inGroup_)
        return;
    inGroup_ = true;
    group_.add(this);
}
