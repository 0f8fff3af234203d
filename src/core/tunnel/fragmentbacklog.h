// The sliding window of one direction of a flow: entry i holds fragment base + i in a buffer of
// the packet cache. The entries are a ring of buffer pointers, so trimming the front moves
// nothing; the ring only grows, and only while the backlog reaches a length it never had.
#pragma once

#include <cstdint>
#include <vector>

#include "tunnel/fragmentbuffer.h"

// Why the last lookup or reservation found no entry.
enum class BacklogState : uint8_t {
    kOk = 0,
    kOutside = 1,
    kTooFarAhead = 2,
    kBehind = 3,
    kLimitReached = 4,
    kCacheExhausted = 5,
};

class FragmentBacklog {
  public:
    // A number more than this past the base is an old one, behind the backlog.
    static constexpr uint32_t kBehindOffset = 0x40000000;

    // `cache` must outlive the backlog.
    FragmentBacklog(PacketCache& cache, uint32_t limit, uint32_t lookahead);
    ~FragmentBacklog();
    FragmentBacklog(const FragmentBacklog&) = delete;
    FragmentBacklog& operator=(const FragmentBacklog&) = delete;

    // The entry of fragment n; past the end, the backlog first grows up to n with cleared
    // buffers. nullptr, with the reason in state(), when n lies behind the base, more than the
    // lookahead past the end, at or past the limit, or the cache lacks the buffers.
    FragmentBuffer* reserve(uint32_t n);
    // The entry of fragment n, or nullptr and kOutside when the backlog does not hold it.
    FragmentBuffer* find(uint32_t n);
    // Entry i, for i below size().
    FragmentBuffer* at(uint32_t i) const { return ring_[(head_ + i) & mask_]; }
    // Gives the first `count` buffers back to the cache and moves the base on by `count`.
    void trim(uint32_t count);

    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    uint32_t limit() const { return limit_; }
    BacklogState state() const { return state_; }
    PacketCache& cache() const { return cache_; }

  private:
    void growRing(uint32_t entries);

    PacketCache& cache_;
    uint32_t limit_;
    uint32_t lookahead_;
    uint32_t base_ = 0;
    // Power-of-two length; entry i lives at (head_ + i) & mask_.
    std::vector<FragmentBuffer*> ring_;
    uint32_t head_ = 0;
    uint32_t size_ = 0;
    uint32_t mask_ = 0;
    BacklogState state_ = BacklogState::kOk;
};
