#include "tunnel/flowreceiver.h"

#include <cstring>

bool FlowReceiver::receive(uint32_t n, const uint8_t* payload, size_t length) {
    if (length > kMaxFragmentPayloadBytes)
        return false;
    FragmentBuffer* entry = backlog_.reserve(n);
    if (entry == nullptr)
        return backlog_.state() == BacklogState::kBehind;
    // A duplicate of a fragment still waiting carries the same bytes.
    if (entry->flag == 0) {
        std::memcpy(entry->payload, payload, length);
        entry->length = static_cast<uint16_t>(length);
        entry->flag = 1;
    }
    deliver();
    return true;
}

// The fragments handed on leave the backlog, also when a later one stops the delivery, so that
// none is ever handed on twice.
void FlowReceiver::deliver() {
    uint32_t done = 0;
    while (done < backlog_.size()) {
        const FragmentBuffer* entry = backlog_.at(done);
        if (entry->flag == 0 || !onData(backlog_.base() + done, entry->payload, entry->length))
            break;
        ++done;
    }
    if (done > 0)
        backlog_.trim(done);
}
