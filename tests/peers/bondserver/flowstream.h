// The server's side of the flow streams. A flow's fragments are put back in order and its stream
// cut into records (payload length and tag, 16 bits each, little-endian, then the payload), each
// handed to the flow's record handler; the way back cuts records into numbered fragments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bondserver {

using Bytes = std::vector<uint8_t>;
// One record of flow `flow`; the payload is valid during the call only.
using RecordHandler =
    std::function<void(uint16_t flow, uint16_t tag, const uint8_t* payload, size_t length)>;

constexpr size_t kRecordHead = 4;
constexpr size_t kMaxFragment = 1400;
constexpr size_t kMaxIpRecord = 1518;
constexpr size_t kMaxProxyRecord = 17884;

class FlowReassembly {
  public:
    // How far past the next expected fragment one may arrive and wait.
    static constexpr uint32_t kWindow = 16384;

    enum class Result { kAccepted, kDuplicate, kRefused, kStreamError };

    FlowReassembly(uint16_t index, size_t maxRecord, RecordHandler handler)
        : index_(index), maxRecord_(maxRecord), handler_(std::move(handler)) {}

    // kAccepted and kDuplicate are acknowledged; the others make the client send again (a
    // broken stream refuses everything until the session ends).
    Result receive(uint32_t fragment, const uint8_t* payload, size_t length);

    // Fragments that came before one with a lower number was delivered.
    uint64_t earlyFragments() const { return early_; }
    uint64_t records() const { return records_; }
    bool broken() const { return broken_; }

  private:
    bool consume(const uint8_t* payload, size_t length);

    uint16_t index_;
    size_t maxRecord_;
    RecordHandler handler_;
    uint32_t next_ = 0;
    std::map<uint32_t, Bytes> waiting_;
    Bytes stream_;
    uint64_t early_ = 0;
    uint64_t records_ = 0;
    bool broken_ = false;
};

class FlowWriter {
  public:
    using Emit = std::function<void(uint32_t fragment, Bytes fragmentBytes)>;

    explicit FlowWriter(size_t fragmentSize)
        : fragmentSize_(fragmentSize == 0 || fragmentSize > kMaxFragment ? kMaxFragment
                                                                         : fragmentSize) {}

    // One record cut into fragments, the rest sent at once as a short one.
    void write(uint16_t tag, const uint8_t* payload, size_t length, const Emit& emit);
    // The number the next fragment gets.
    uint32_t next() const { return next_; }

  private:
    size_t fragmentSize_;
    uint32_t next_ = 0;
};

}  // namespace bondserver
