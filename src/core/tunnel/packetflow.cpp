/*
 * Frames packets as length-and-tag records and cuts the resulting byte stream into fragments for
 * the sender. A packet write checks length and room, then passes head and payload to writeStream,
 * which tops up the partial fragment, queues full fragments straight from the caller's data and
 * stores the remainder. The partial buffer and its fill carry over between calls, so a record may
 * begin in one fragment and end in another. The room check comes before any byte is taken, because
 * half a record in the stream would make the receiver misread what follows.
 */
#include "tunnel/packetflow.h"

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "base/log.h"
#include "tunnel/packetflowreceiver.h"

namespace {

uint16_t usable_fragment_size(uint32_t requested) {
    // The result is never 0, so hasRoom can divide by it, and never larger than the partial_
    // array.
    if (requested == 0 || requested > kMaxFragmentPayloadBytes)
        return kMaxFragmentPayloadBytes;
    return static_cast<uint16_t>(requested);
}

}  // namespace

PacketFlow::PacketFlow(uint16_t index, FlowGroup& group, BondingTunnel& tunnel, PacketCache& cache,
                       uint32_t fragmentSize, uint32_t queueLength, uint32_t receiveLookahead,
                       uint16_t largestRecord)
    : Flow(index, group, cache, queueLength),
      fragmentSize_(usable_fragment_size(fragmentSize)),
      largestRecord_(largestRecord) {
    // The receiver's constructor just stores the reference to this flow. It must not call
    // onPacket, whose override belongs to a derived class that is not constructed yet.
    receiver_ = std::make_unique<PacketFlowReceiver>(*this, tunnel, cache, queueLength,
                                                     receiveLookahead, largestRecord);
}

void PacketFlow::flush() {
    writeStream(nullptr, 0, true);
}

// The peer's receiver stops the whole stream at a record it cannot take, so such a record is
// never written.
bool PacketFlow::writePacket(const uint8_t* data, size_t length, uint16_t tag) {
    if (length == 0 || length > largestRecord_) {
        LOG(logging::kError, "Packet of {} bytes does not fit a flow record of 1 to {} bytes",
            length, largestRecord_);
        return false;
    }
    if (!hasRoom(length + kRecordHeadBytes))
        return false;
    uint8_t head[kRecordHeadBytes];
    store_le16(head, static_cast<uint16_t>(length));
    store_le16(head + 2, tag);
    const size_t taken = writeStream(head, sizeof head, false) + writeStream(data, length, false);
    if (taken != length + kRecordHeadBytes) {
        LOG(logging::kError, "Packet Write failed {} {} {}", length, partialFill_, freeFragments());
        return false;
    }
    joinGroup();
    return true;
}

bool PacketFlow::hasRoom(size_t bytes) const {
    // With 1000-byte fragments, 300 bytes waiting and a record of 1504 stream bytes, 1804 / 1000
    // gives 1 full fragment; with the reserve of 2, three must be free.
    const auto needed = static_cast<int64_t>((bytes + partialFill_) / fragmentSize_);
    return needed + kRoomReserveFragments <= freeFragments();
}

int64_t PacketFlow::freeFragments() const {
    const FragmentBacklog& backlog = sender().backlog();
    // The tighter of the two limits counts. The subtraction is signed, so a backlog above its
    // limit gives a negative number instead of a huge one.
    return std::min<int64_t>(backlog.cache().available(),
                             int64_t{backlog.limit()} - backlog.size());
}

size_t PacketFlow::writeStream(const uint8_t* data, size_t length, bool flush) {
    size_t taken = 0;
    // With 900 of 1000 bytes waiting, a write of 250 gives 100 to complete the fragment and leaves
    // 150 for the code below. If queueing fails, the fill stays at the full size; the next write
    // then copies nothing here and tries the same fragment again.
    if (partialFill_ > 0 && length > 0) {
        taken = std::min<size_t>(fragmentSize_ - partialFill_, length);
        std::memcpy(partial_.data() + partialFill_, data, taken);
        partialFill_ += taken;
        if (partialFill_ == fragmentSize_) {
            if (!queueFragment(partial_.data(), partialFill_)) {
                LOG(logging::kError, "Could not write fragment (1)");
                return taken;
            }
            partialFill_ = 0;
        }
    }
    while (length - taken >= fragmentSize_) {
        if (!queueFragment(data + taken, fragmentSize_)) {
            LOG(logging::kError, "Could not write fragment (2)");
            return taken;
        }
        taken += fragmentSize_;
    }
    // Here the partial fragment is empty, or it took all of the data.
    const size_t rest = length - taken;
    // The rest is shorter than a fragment and partial_ is empty at this point, so copying to its
    // start overwrites nothing. A flush skips the copy and queues the rest directly.
    if (rest > 0 && !flush) {
        std::memcpy(partial_.data(), data + taken, rest);
        partialFill_ = rest;
        return length;
    }
    if (rest > 0) {
        if (!queueFragment(data + taken, rest)) {
            LOG(logging::kError, "Could not write fragment (3)");
            return taken;
        }
        return length;
    }
    // A partial fragment that cannot be queued now keeps its bytes for the next flush.
    if (flush && partialFill_ > 0) {
        if (queueFragment(partial_.data(), partialFill_))
            partialFill_ = 0;
        else
            LOG(logging::kError, "Could not write fragment (4)");
    }
    return taken;
}

bool PacketFlow::queueFragment(const uint8_t* data, size_t length) {
    if (!sender().queue(data, length))
        return false;
    joinGroup();
    return true;
}
