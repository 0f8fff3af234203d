// Holds received packets back for the milliseconds their flow asks for, on a wheel of one bucket
// per millisecond, and writes them to the tun device when they fall due. A packet never leaves
// before an earlier packet of the same conversation: one that arrives while its predecessor is
// held waits behind it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tunnel/itempool.h"

class EpollTuntap;

// The largest record an IP flow carries, tun prefix included.
constexpr size_t kMaxDejitterPacketBytes = 1518;

struct DejitterEntry {
    uint8_t data[kMaxDejitterPacketBytes];
    uint16_t length;
    // The conversation's place in the order table.
    uint16_t orderSlot;
    DejitterEntry* next;
};

class PacketDejitter {
  public:
    static constexpr uint32_t kWheelSlots = 1024;
    static constexpr uint32_t kMaxDelayMs = kWheelSlots - 1;
    static constexpr uint64_t kStepUs = 1000;
    // A longer gap between releases is a stall: the wheel resynchronises instead of catching up.
    static constexpr uint64_t kResyncUs = 1'000'000;
    // Conversations whose order is tracked; two that share a slot are kept in order together.
    static constexpr size_t kOrderSlots = 4096;

    explicit PacketDejitter(EpollTuntap* device) : device_(device) {}
    PacketDejitter(const PacketDejitter&) = delete;
    PacketDejitter& operator=(const PacketDejitter&) = delete;

    // Queues one packet (prefix included) to leave on the (delay + 1)-th step from now.
    void insert(const uint8_t* data, size_t length, uint32_t delayMs);
    // Moves the wheel one step per elapsed millisecond of `nowUs` (monotonic microseconds) and
    // writes every packet of the buckets it passes.
    void release(uint64_t nowUs);
    // Refused while packets are queued.
    bool resize(uint32_t entries);

    uint32_t size() const { return entries_.size(); }
    uint32_t queued() const { return queued_; }

  private:
    struct Bucket {
        DejitterEntry* first = nullptr;
        DejitterEntry* last = nullptr;
    };

    DejitterEntry* takeEntry();
    // Writes out the earliest non-empty bucket to make room.
    void flushEarliest();
    void writeList(DejitterEntry* entry);
    static uint16_t orderSlotOf(const uint8_t* data, size_t length);

    EpollTuntap* device_;
    ItemPool<DejitterEntry> entries_;
    std::array<Bucket, kWheelSlots> buckets_{};
    // Steps taken since creation; the current bucket is step_ modulo kWheelSlots.
    uint64_t step_ = 0;
    uint64_t lastStepUs_ = 0;
    uint32_t queued_ = 0;
    // Per conversation slot, the step on which its latest queued packet leaves.
    std::array<uint64_t, kOrderSlots> lastDue_{};
};
