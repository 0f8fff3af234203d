/*
 * Rebuilds records from the in-order fragments of a flow. A fragment is read in place while the
 * buffer is empty and otherwise appended to it; in both cases deliverRecords walks the heads and
 * reports how many bytes the flow took. What was not taken stays between the read and write
 * positions for a later call. The last fragment number is shared state too: it tells a repeated
 * offer from new data. After a desync every further fragment is turned away.
 */
#include "tunnel/packetflowreceiver.h"

#include <cstring>
#include <string>

#include "base/byteorder.h"
#include "tunnel/bondingtunnel.h"
#include "tunnel/packetflow.h"

namespace {

// For a largest record of 1500 bytes the capacity is 10 * 1500 + 2048 = 17048, and compaction
// starts once 15000 bytes are written.
constexpr size_t kRecordsInBuffer = 10;
constexpr size_t kRecordHeadBytes = PacketFlow::kRecordHeadBytes;
// The tunnel error type of stream errors.
constexpr int kStreamErrorType = 0;

}  // namespace

PacketFlowReceiver::PacketFlowReceiver(PacketFlow& flow, BondingTunnel& tunnel, PacketCache& cache,
                                       uint32_t limit, uint32_t lookahead, uint16_t largestRecord)
    : FlowReceiver(cache, limit, lookahead),
      flow_(flow),
      tunnel_(tunnel),
      largestRecord_(largestRecord),
      capacity_(kRecordsInBuffer * largestRecord + kCompactMarginBytes),
      buffer_(std::make_unique<uint8_t[]>(capacity_)) {}

bool PacketFlowReceiver::onData(uint32_t n, const uint8_t* data, size_t length) {
    if (desynced_)
        return false;
    // Offered again after the flow refused one of its records: its bytes are in the buffer, and
    // the records there are offered again.
    if (n == lastFragment_)
        return onBufferedData(data, 0);
    // Stored before delivery, so that a fragment whose record is refused below is recognised when
    // it comes again and its bytes are not appended twice.
    lastFragment_ = n;
    if (writePosition_ != 0)
        return onBufferedData(data, length);

    size_t consumed = 0;
    // On a refusal, consumed stops in front of the refused record, so that record and everything
    // behind it move to the buffer for the next offer.
    const bool delivered = deliverRecords(data, length, consumed);
    if (desynced_)
        return false;
    // An unfinished record waits in the buffer for the fragments that complete it.
    std::memcpy(buffer_.get(), data + consumed, length - consumed);
    writePosition_ = length - consumed;
    readPosition_ = 0;
    return delivered;
}

bool PacketFlowReceiver::onBufferedData(const uint8_t* data, size_t length) {
    if (writePosition_ + length > capacity_) {
        desync("Stream desync, chunk is too big");
        return false;
    }
    std::memcpy(buffer_.get() + writePosition_, data, length);
    writePosition_ += length;
    size_t consumed = 0;
    const bool delivered =
        deliverRecords(buffer_.get() + readPosition_, writePosition_ - readPosition_, consumed);
    if (desynced_)
        return false;
    // Advances after a refusal as well, so records the flow already accepted are not handed over
    // twice.
    readPosition_ += consumed;
    if (readPosition_ == writePosition_) {
        // A write position of 0 is what lets onData read the next fragment in place again.
        readPosition_ = writePosition_ = 0;
    } else if (writePosition_ >= capacity_ - kCompactMarginBytes) {
        std::memmove(buffer_.get(), buffer_.get() + readPosition_, writePosition_ - readPosition_);
        writePosition_ -= readPosition_;
        readPosition_ = 0;
    }
    return delivered;
}

bool PacketFlowReceiver::deliverRecords(const uint8_t* bytes, size_t length, size_t& consumed) {
    consumed = 0;
    while (length - consumed >= kRecordHeadBytes) {
        const uint8_t* head = bytes + consumed;
        const uint16_t recordLength = load_le16(head);
        if (recordLength == 0 || recordLength > largestRecord_) {
            desync("Stream desync, invalid packet size " + std::to_string(recordLength));
            return false;
        }
        // Not a refusal: the fragment counts as delivered and the record waits for more bytes. The
        // loop condition guarantees a whole head, so the subtraction cannot wrap.
        if (length - consumed - kRecordHeadBytes < recordLength)
            return true;
        if (!flow_.onPacket(head + kRecordHeadBytes, recordLength, load_le16(head + 2)))
            return false;
        consumed += kRecordHeadBytes + recordLength;
    }
    return true;
}

void PacketFlowReceiver::desync(const std::string& message) {
    // Nothing clears the flag, since without a valid length the start of the next record cannot be
    // found.
    desynced_ = true;
    tunnel_.addError(kStreamErrorType, message, true);
}
