/*
 * Delays packets on a timing wheel of linked lists. An insert copies the packet into a pool entry
 * and appends it to the bucket of its due step; a release empties one bucket per elapsed
 * millisecond onto the device. Both index buckets by step modulo the wheel size, and a table of
 * latest due steps, indexed by flow hash, keeps a conversation from overtaking itself. When the
 * pool runs dry, the earliest bucket is written ahead of time to free entries.
 */
#include "tunnel/packetdejitter.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "tunnel/epolltuntap.h"
#include "tunnel/flowkey.h"

namespace {

constexpr uint64_t kOrderSlotMultiplier = 0x9e3779b97f4a7c15ull;
constexpr int kOrderSlotBits = 12;
static_assert(PacketDejitter::kOrderSlots == size_t{1} << kOrderSlotBits);

}  // namespace

void PacketDejitter::insert(const uint8_t* data, size_t length, uint32_t delayMs) {
    if (length > kMaxDejitterPacketBytes) {
        LOG(logging::kError, "Packet size too big: {}", length);
        return;
    }
    // Must come before lastDue_ is read: making room can flush a bucket and reset that table.
    DejitterEntry* entry = takeEntry();
    if (entry == nullptr)
        return;
    entry->next = nullptr;
    entry->length = static_cast<uint16_t>(length);
    std::memcpy(entry->data, data, length);

    // The wheel reaches kMaxDelayMs ahead, and so does every conversation's latest due step.
    entry->orderSlot = orderSlotOf(data, length);
    uint64_t& lastDue = lastDue_[entry->orderSlot];
    // With step_ at 100, a delay of 20 is due at 120; a following packet of the same slot with
    // delay 5 is raised from 105 to 120 and appended behind it. A due step already past loses the
    // comparison, so old table values need no clearing.
    const uint64_t due = std::max(step_ + std::min(delayMs, kMaxDelayMs), lastDue);
    lastDue = due;
    Bucket& bucket = buckets_[due % kWheelSlots];
    if (bucket.last == nullptr)
        bucket.first = entry;
    else
        bucket.last->next = entry;
    bucket.last = entry;
    ++queued_;
}

void PacketDejitter::release(uint64_t nowUs) {
    // After a stall the wheel stands still, so queued packets keep their remaining steps.
    if (nowUs - lastStepUs_ > kResyncUs) {
        lastStepUs_ = nowUs;
        return;
    }
    while (nowUs - lastStepUs_ >= kStepUs) {
        // Adding whole steps instead of copying nowUs keeps the remainder: 2500 us moves the wheel
        // twice and leaves 500 us for the next call.
        lastStepUs_ += kStepUs;
        Bucket& bucket = buckets_[step_ % kWheelSlots];
        DejitterEntry* list = bucket.first;
        bucket = Bucket{};
        ++step_;
        writeList(list);
    }
}

bool PacketDejitter::resize(uint32_t entries) {
    if (queued_ != 0)
        return false;
    return entries_.resize(entries);
}

DejitterEntry* PacketDejitter::takeEntry() {
    if (DejitterEntry* entry = entries_.take())
        return entry;
    LOG(logging::kInfo, "Cache is full {} {}", queued_, entries_.inUse());
    flushEarliest();
    DejitterEntry* entry = entries_.take();
    if (entry == nullptr)
        LOG(logging::kError, "Could not force clearing cache");
    return entry;
}

void PacketDejitter::flushEarliest() {
    for (uint64_t due = step_; due < step_ + kWheelSlots; ++due) {
        Bucket& bucket = buckets_[due % kWheelSlots];
        if (bucket.first == nullptr)
            continue;
        // Nothing is queued before this bucket: a conversation whose latest packet is in it has
        // no packet left to wait for.
        for (DejitterEntry* entry = bucket.first; entry != nullptr; entry = entry->next) {
            if (lastDue_[entry->orderSlot] == due)
                lastDue_[entry->orderSlot] = 0;
        }
        DejitterEntry* list = bucket.first;
        bucket = Bucket{};
        writeList(list);
        return;
    }
}

void PacketDejitter::writeList(DejitterEntry* entry) {
    while (entry != nullptr) {
        // Read before giveBack, after which the entry belongs to the pool again.
        DejitterEntry* next = entry->next;
        device_->writePacket(entry->data, entry->length);
        --queued_;
        entries_.giveBack(entry);
        entry = next;
    }
}

uint16_t PacketDejitter::orderSlotOf(const uint8_t* data, size_t length) {
    const uint64_t key = flow_hash_of_buffer(data, length);
    return static_cast<uint16_t>((key * kOrderSlotMultiplier) >> (64 - kOrderSlotBits));
}
