// Cuts a flow's in-order stream back into the records its peer wrote and hands each record's
// payload and tag to the flow. A fragment that holds whole records at the start of an empty
// buffer is read in place; only a record cut by a fragment boundary passes through the
// reassembly buffer. Every record head is checked before anything is read behind it: a bad one
// stops the stream for good and asks for a tunnel restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tunnel/flowreceiver.h"

class BondingTunnel;
class PacketFlow;

class PacketFlowReceiver : public FlowReceiver {
  public:
    // The buffer holds ten of the largest records and this margin; unread bytes move to its
    // start once the write position enters the margin, which a whole fragment always fits.
    static constexpr size_t kCompactMarginBytes = 2048;
    static_assert(kCompactMarginBytes >= kMaxFragmentPayloadBytes);

    // `flow` and `tunnel` must outlive the receiver; records carry 1 to `largestRecord` bytes.
    PacketFlowReceiver(PacketFlow& flow, BondingTunnel& tunnel, PacketCache& cache, uint32_t limit,
                       uint32_t lookahead, uint16_t largestRecord);

  protected:
    bool onData(uint32_t n, const uint8_t* data, size_t length) override;

  private:
    bool onBufferedData(const uint8_t* data, size_t length);
    // Hands on the complete records at the start of the bytes; `consumed` is set to the bytes
    // they took. False at a bad head (the stream is then desynced) or when the flow refuses a
    // record, which stays unconsumed.
    bool deliverRecords(const uint8_t* bytes, size_t length, size_t& consumed);
    void desync(const std::string& message);

    PacketFlow& flow_;
    BondingTunnel& tunnel_;
    uint16_t largestRecord_;
    size_t capacity_;
    std::unique_ptr<uint8_t[]> buffer_;
    // Unread bytes lie from readPosition_ to writePosition_.
    size_t writePosition_ = 0;
    size_t readPosition_ = 0;
    uint32_t lastFragment_ = 0xffffffff;
    bool desynced_ = false;
};
