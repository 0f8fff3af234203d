/*
 * Fragment numbers drive both directions. receive() parks fragments ahead of next_ and, once the
 * gap closes, feeds them to consume(), which appends them to one byte stream and hands out
 * complete records; a bad record length breaks the flow for good. FlowWriter numbers its fragments
 * with a counter that runs on across records.
 */
#include "flowstream.h"

#include "wire.h"

namespace bondserver {

FlowReassembly::Result FlowReassembly::receive(uint32_t fragment, const uint8_t* payload,
                                               size_t length) {
    if (broken_ || length > kMaxFragment)
        return Result::kRefused;
    // Unsigned, so the order survives a wrap of the counter: fragment 4 with next_ at 5 gives
    // 0xFFFFFFFF, in the upper half, and counts as old.
    const uint32_t offset = fragment - next_;
    if (offset >= 0x80000000u || waiting_.count(fragment) != 0)
        return Result::kDuplicate;
    if (offset >= kWindow)
        return Result::kRefused;
    if (offset != 0) {
        ++early_;
        waiting_.emplace(fragment, Bytes(payload, payload + length));
        return Result::kAccepted;
    }
    if (!consume(payload, length))
        return Result::kStreamError;
    for (auto at = waiting_.find(next_); at != waiting_.end(); at = waiting_.find(next_)) {
        const Bytes bytes = std::move(at->second);
        // Erased before consume(), which clears waiting_ when the stream breaks.
        waiting_.erase(at);
        if (!consume(bytes.data(), bytes.size()))
            return Result::kStreamError;
    }
    return Result::kAccepted;
}

bool FlowReassembly::consume(const uint8_t* payload, size_t length) {
    ++next_;
    stream_.insert(stream_.end(), payload, payload + length);
    size_t at = 0;
    while (stream_.size() - at >= kRecordHead) {
        const size_t size = le16(&stream_[at]);
        if (size == 0 || size > maxRecord_) {
            broken_ = true;
            waiting_.clear();
            stream_.clear();
            return false;
        }
        // The record is still partial: size 10 needs 14 bytes, so what is here waits in stream_
        // for later fragments.
        if (stream_.size() - at < kRecordHead + size)
            break;
        ++records_;
        handler_(index_, le16(&stream_[at + 2]), &stream_[at + kRecordHead], size);
        at += kRecordHead + size;
    }
    stream_.erase(stream_.begin(), stream_.begin() + long(at));
    return true;
}

void FlowWriter::write(uint16_t tag, const uint8_t* payload, size_t length, const Emit& emit) {
    std::string head;
    put_le16(head, uint16_t(length));
    put_le16(head, tag);
    Bytes record(head.begin(), head.end());
    record.insert(record.end(), payload, payload + length);
    for (size_t at = 0; at < record.size(); at += fragmentSize_) {
        // 3000 payload bytes make a record of 3004, cut at 1400 into 1400, 1400 and 204.
        const size_t size = std::min(fragmentSize_, record.size() - at);
        emit(next_++, Bytes(record.begin() + long(at), record.begin() + long(at + size)));
    }
}

}  // namespace bondserver
