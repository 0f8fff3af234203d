/*
 * Maps fragment numbers to cache buffers by their distance from the base, taken modulo 2^32 so
 * that the numbering may wrap. A buffer belongs to the backlog from the moment reserve() takes it
 * until trim() or the destructor gives it back.
 */
#include "tunnel/fragmentbacklog.h"

#include <algorithm>
#include <bit>

#include "base/log.h"

namespace {

constexpr uint32_t kMinRingEntries = 64;

}  // namespace

FragmentBacklog::FragmentBacklog(PacketCache& cache, uint32_t limit, uint32_t lookahead)
    : cache_(cache), limit_(limit), lookahead_(lookahead) {}

FragmentBacklog::~FragmentBacklog() {
    for (uint32_t i = 0; i < size_; ++i)
        cache_.giveBack(at(i));
}

FragmentBuffer* FragmentBacklog::reserve(uint32_t n) {
    // A number before the base wraps to a huge offset: base 10 and n 9 give 0xffffffff, which is
    // reported as kBehind below.
    const uint32_t offset = n - base_;
    if (offset < size_) {
        state_ = BacklogState::kOk;
        return at(offset);
    }
    if (uint64_t{offset} >= uint64_t{size_} + lookahead_) {
        state_ = offset > kBehindOffset ? BacklogState::kBehind : BacklogState::kTooFarAhead;
        return nullptr;
    }
    if (offset >= limit_) {
        state_ = BacklogState::kLimitReached;
        return nullptr;
    }
    const uint32_t missing = offset + 1 - size_;
    // Checking the whole need first means that a refusal leaves the backlog unchanged and take()
    // cannot run dry midway. With size 3 and offset 5, three buffers are needed.
    if (cache_.available() < missing) {
        state_ = BacklogState::kCacheExhausted;
        return nullptr;
    }
    growRing(offset + 1);
    for (uint32_t i = 0; i < missing; ++i) {
        FragmentBuffer* buffer = cache_.take();
        buffer->reserved = 0;
        buffer->length = 0;
        buffer->flag = 0;
        ring_[(head_ + size_++) & mask_] = buffer;
    }
    state_ = BacklogState::kOk;
    return at(offset);
}

FragmentBuffer* FragmentBacklog::find(uint32_t n) {
    const uint32_t offset = n - base_;
    if (offset >= size_) {
        state_ = BacklogState::kOutside;
        return nullptr;
    }
    state_ = BacklogState::kOk;
    return at(offset);
}

void FragmentBacklog::trim(uint32_t count) {
    uint32_t n = count;
    if (n > size_) {
        LOG(logging::kInfo, "Trimming too many fragments from flow");
        n = size_;
    }
    for (uint32_t i = 0; i < n; ++i)
        cache_.giveBack(at(i));
    head_ = (head_ + n) & mask_;
    size_ -= n;
    base_ += count;
}

// The entries keep their order and move to the front of the new ring.
void FragmentBacklog::growRing(uint32_t entries) {
    if (entries <= ring_.size())
        return;
    // A power of two lets the mask replace a modulo: 65 entries get a ring of 128.
    std::vector<FragmentBuffer*> ring(std::bit_ceil(std::max(entries, kMinRingEntries)));
    for (uint32_t i = 0; i < size_; ++i)
        ring[i] = at(i);
    // Only now may the ring, head and mask change, because at() needed the old ones for the copy.
    ring_ = std::move(ring);
    head_ = 0;
    mask_ = static_cast<uint32_t>(ring_.size() - 1);
}
