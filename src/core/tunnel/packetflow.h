// A flow that carries packets: each becomes one stream record (payload length and tag, 16 bits
// each, little-endian, then the payload), and the stream is cut into fragments of the flow's
// fragment size whatever the record boundaries. Stream bytes short of a full fragment wait in the
// partial fragment until the next write fills it or a flush sends it as a shorter fragment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tunnel/flow.h"

class BondingTunnel;

class PacketFlow : public Flow {
  public:
    static constexpr size_t kRecordHeadBytes = 4;
    // Two fragments beyond a record's full ones stay placeable: its partial one and a flush.
    static constexpr int64_t kRoomReserveFragments = 2;

    ~PacketFlow() override = default;

    void flush() override;
    // One record cut from the received stream; false when it could not be taken, and it is
    // offered again with the next fragment.
    virtual bool onPacket(const uint8_t* payload, size_t length, uint16_t tag) = 0;

    // Appends one record, whole or not at all; false when there is no room or the length is
    // outside 1 to the largest record.
    bool writePacket(const uint8_t* data, size_t length, uint16_t tag);
    // Whether a record of `bytes` stream bytes (head included) fits the backlog and the cache.
    bool hasRoom(size_t bytes) const;
    // Appends raw stream bytes, queueing every fragment they complete; with `flush` also the rest.
    // Returns the bytes taken into the stream.
    size_t writeStream(const uint8_t* data, size_t length, bool flush);

    uint16_t fragmentSize() const { return fragmentSize_; }
    size_t partialFill() const { return partialFill_; }
    uint16_t largestRecord() const { return largestRecord_; }

  protected:
    // `fragmentSize` 0 or above kMaxFragmentPayloadBytes means kMaxFragmentPayloadBytes; the
    // receiver's backlog reaches `receiveLookahead` past its end.
    PacketFlow(uint16_t index, FlowGroup& group, BondingTunnel& tunnel, PacketCache& cache,
               uint32_t fragmentSize, uint32_t queueLength, uint32_t receiveLookahead,
               uint16_t largestRecord);

  private:
    bool queueFragment(const uint8_t* data, size_t length);
    int64_t freeFragments() const;

    uint16_t fragmentSize_;
    uint16_t largestRecord_;
    std::array<uint8_t, kMaxFragmentPayloadBytes> partial_{};
    size_t partialFill_ = 0;
};
