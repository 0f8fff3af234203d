/*
 * Packs class, id and payload into UBX frames and finds such frames in a byte stream. Encoder and
 * decoder share checksum(), and multi-byte numbers go low byte first. The decoder keeps its phase
 * between feed() calls, so a frame may arrive in pieces of any size.
 */
#include "ubxcodec.h"

namespace gnsssim {

namespace {

// Fletcher-8 over class, id, length and payload, kept in wide sums and cut at the end.
void checksum(const Frame& frame, uint8_t& a, uint8_t& b) {
    // If these sums ever wrapped, they would do so at a multiple of 256, so the low bytes kept at
    // the end would still be right.
    unsigned sumA = 0;
    unsigned sumB = 0;
    const unsigned length = static_cast<unsigned>(frame.payload.size());
    // The length enters as its two wire bytes, low one first: 300 gives 44, 1.
    const unsigned head[] = {frame.messageClass, frame.id, length % 256, length / 256};
    for (unsigned byte : head) {
        sumA += byte;
        sumB += sumA;
    }
    for (uint8_t byte : frame.payload) {
        sumA += byte;
        sumB += sumA;
    }
    a = static_cast<uint8_t>(sumA % 256);
    b = static_cast<uint8_t>(sumB % 256);
}

}  // namespace

// Builds the value from the highest byte down: 01 02 00 00 gives 513. at() throws when fewer than
// four bytes are left.
uint32_t le32(const Bytes& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value * 256 + bytes.at(at + i);
    return value;
}

void putLe16(Bytes& out, uint32_t value) {
    out.push_back(value % 256);
    out.push_back(value / 256 % 256);
}

void putLe32(Bytes& out, uint32_t value) {
    putLe16(out, value % 65536);
    putLe16(out, value / 65536);
}

Bytes encodeFrame(uint8_t messageClass, uint8_t id, const Bytes& payload) {
    Frame frame{messageClass, id, payload};
    Bytes out{0xB5, 0x62, messageClass, id};
    // The length field has 16 bits, so a payload may hold at most 65535 bytes.
    putLe16(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    uint8_t a = 0;
    uint8_t b = 0;
    checksum(frame, a, b);
    out.push_back(a);
    out.push_back(b);
    return out;
}

void Decoder::feed(const uint8_t* bytes, size_t count, std::vector<Frame>& out) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t byte = bytes[i];
        switch (phase_) {
            case Phase::kSync1:
                if (byte == 0xB5)
                    phase_ = Phase::kSync2;
                break;
            case Phase::kSync2:
                // A second 0xB5 may be the true start, so B5 B5 62 still opens a frame.
                phase_ = byte == 0x62   ? Phase::kClass
                         : byte == 0xB5 ? Phase::kSync2
                                        : Phase::kSync1;
                break;
            case Phase::kClass:
                // A fresh frame also drops the payload of the one before.
                frame_ = Frame{byte, 0, {}};
                phase_ = Phase::kId;
                break;
            case Phase::kId:
                frame_.id = byte;
                phase_ = Phase::kLength1;
                break;
            case Phase::kLength1:
                length_ = byte;
                phase_ = Phase::kLength2;
                break;
            case Phase::kLength2:
                length_ += size_t{byte} * 256;
                // An empty payload must skip kPayload, which compares sizes only after adding a
                // byte and would never meet 0. An oversized length sends the decoder back to
                // looking for a sync.
                phase_ = length_ > kMaxPayload ? Phase::kSync1
                         : length_ == 0        ? Phase::kCheckA
                                               : Phase::kPayload;
                break;
            case Phase::kPayload:
                frame_.payload.push_back(byte);
                if (frame_.payload.size() == length_)
                    phase_ = Phase::kCheckA;
                break;
            case Phase::kCheckA:
                checkA_ = byte;
                phase_ = Phase::kCheckB;
                break;
            case Phase::kCheckB: {
                uint8_t a = 0;
                uint8_t b = 0;
                checksum(frame_, a, b);
                if (a == checkA_ && b == byte)
                    out.push_back(frame_);
                else
                    ++badChecksums_;
                // Either way the search starts anew with the next byte; the bytes of a rejected
                // frame are not scanned again.
                phase_ = Phase::kSync1;
                break;
            }
        }
    }
}

}  // namespace gnsssim
