// A plain TCP socket with a queue of unsent bytes in 512 KiB chunks. Direct sending is tried
// first, so an idle connection queues nothing. The queue is bounded: a peer that stops reading
// gets its connection closed instead of growing our memory without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sockets/customepolltcpsocket.h"

class EpollSocket : public CustomEpollTCPSocket {
  public:
    static constexpr uint32_t kChunkBytes = 524288;
    static constexpr size_t kMaxQueuedBytes = size_t{64} << 20;

    EpollSocket(EPollThread* thread, int descriptor);
    ~EpollSocket() override;

    void close() override;
    // Flushes the queue.
    void onWritable() override;

    // Takes all `length` bytes and returns that count; 0 for a length below 1 (with `sendNow`
    // that still flushes); -1 when the socket has no descriptor or this call closed it. Without
    // `sendNow` the bytes are only queued.
    virtual int write(const char* data, int length, bool sendNow);

    size_t queuedBytes() const { return queued_; }

  private:
    struct WriteChunk {
        std::unique_ptr<WriteChunk> next;
        uint32_t readPosition = 0;
        uint32_t endPosition = 0;
        char data[kChunkBytes];
    };

    bool enqueue(const char* data, size_t length);
    void freeQueue();
    void popHead();

    std::unique_ptr<WriteChunk> head_;
    WriteChunk* tail_ = nullptr;
    size_t queued_ = 0;
    // "slow partial write" was logged since the queue last drained.
    bool slowWrite_ = false;
};
