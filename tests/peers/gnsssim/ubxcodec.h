// The receiver side's own UBX encoder and byte-by-byte decoder, written apart from the flasher's
// so that a checksum or byte-order error cannot cancel out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gnsssim {

using Bytes = std::vector<uint8_t>;

struct Frame {
    uint8_t messageClass = 0;
    uint8_t id = 0;
    Bytes payload;
};

Bytes encodeFrame(uint8_t messageClass, uint8_t id, const Bytes& payload);

uint32_t le32(const Bytes& bytes, size_t at);
void putLe16(Bytes& out, uint32_t value);
void putLe32(Bytes& out, uint32_t value);

class Decoder {
  public:
    // Appends every frame completed by `count` more bytes.
    void feed(const uint8_t* bytes, size_t count, std::vector<Frame>& out);
    void reset() { phase_ = Phase::kSync1; }
    unsigned badChecksums() const { return badChecksums_; }

  private:
    enum class Phase {
        kSync1,
        kSync2,
        kClass,
        kId,
        kLength1,
        kLength2,
        kPayload,
        kCheckA,
        kCheckB
    };
    static constexpr size_t kMaxPayload = 4096;

    Phase phase_ = Phase::kSync1;
    Frame frame_;
    size_t length_ = 0;
    uint8_t checkA_ = 0;
    unsigned badChecksums_ = 0;
};

}  // namespace gnsssim
