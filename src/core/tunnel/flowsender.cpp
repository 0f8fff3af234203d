#include "tunnel/flowsender.h"

#include <cstring>

bool FlowSender::queue(const uint8_t* data, size_t length) {
    FragmentBuffer* buffer = backlog_.reserve(next_);
    if (buffer == nullptr)
        return false;
    ++next_;
    buffer->length = static_cast<uint16_t>(length);
    std::memcpy(buffer->payload, data, length);
    return true;
}

std::optional<FragmentView> FlowSender::takeNext() {
    if (nextToSend_ == next_)
        return std::nullopt;
    // Every number from the base to next() has its entry.
    const FragmentBuffer* buffer = backlog_.at(nextToSend_ - backlog_.base());
    return FragmentView{buffer->payload, buffer->length, nextToSend_++};
}

bool FlowSender::undoSend(uint32_t n) {
    if (nextToSend_ != n + 1)
        return false;
    nextToSend_ = n;
    return true;
}

std::optional<FragmentView> FlowSender::getFragment(uint32_t n) {
    const FragmentBuffer* buffer = backlog_.find(n);
    if (buffer == nullptr || buffer->flag != 0)
        return std::nullopt;
    return FragmentView{buffer->payload, buffer->length, n};
}

void FlowSender::acknowledge(uint32_t n) {
    FragmentBuffer* buffer = backlog_.find(n);
    if (buffer == nullptr)
        return;
    buffer->flag = 1;
    lastAcknowledged_ = n;
}

// Stops at the first fragment that is unacknowledged or not yet handed out; what lies before it
// is done with, whatever waits behind it.
void FlowSender::release() {
    const uint32_t sent = nextToSend_ - backlog_.base();
    uint32_t done = 0;
    while (done < sent && backlog_.at(done)->flag != 0)
        ++done;
    if (done > 0)
        backlog_.trim(done);
}
