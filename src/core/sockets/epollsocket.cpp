/*
 * Sends bytes directly while nothing is queued and keeps what the kernel does not take in a linked
 * list of chunks. onWritable drains that list from the head, enqueue fills it at the tail, and
 * queued_ is the sum of the unsent bytes in it. Write interest is requested while bytes wait to be
 * flushed and dropped once the list is empty. A send error other than would-block closes the
 * socket, which also frees the queue.
 */
#include "sockets/epollsocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/log.h"

namespace {

constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
constexpr int kSlowWriteVerbosity = 2;

// An interrupted send counts as blocked too: its bytes stay queued and go out on a later try
// instead of closing the socket.
bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace

EpollSocket::EpollSocket(EPollThread* thread, int descriptor)
    : CustomEpollTCPSocket(thread, descriptor) {}

EpollSocket::~EpollSocket() {
    freeQueue();
}

void EpollSocket::close() {
    // The base runs onClosed last, and an owner may let go of the socket there.
    freeQueue();
    CustomEpollTCPSocket::close();
}

void EpollSocket::freeQueue() {
    while (head_)
        head_ = std::move(head_->next);  // iteratively: no recursion through the chain
    tail_ = nullptr;
    queued_ = 0;
    slowWrite_ = false;
}

// tail_ points into the chain without owning it, so it must be cleared when the last chunk is
// freed, or enqueue would write into freed memory.
void EpollSocket::popHead() {
    head_ = std::move(head_->next);
    if (!head_)
        tail_ = nullptr;
}

int EpollSocket::write(const char* data, int length, bool sendNow) {
    if (descriptor_ == -1)
        return -1;
    // Older bytes go first to keep the stream in order; this flush may close the socket.
    if (queued_ > 0 && sendNow) {
        onWritable();
        if (descriptor_ == -1)
            return -1;
    }
    if (length < 1)
        return 0;
    size_t sent = 0;
    if (queued_ == 0 && sendNow) {
        const ssize_t n = send(descriptor_, data, static_cast<size_t>(length), kSendFlags);
        if (n < 0 && !would_block()) {
            close();
            return -1;
        }
        sent = n > 0 ? static_cast<size_t>(n) : 0;
    }
    // With a length of 1000 and 600 bytes sent, 400 are queued and the call still returns 1000. A
    // send that would block counts as 0 sent.
    const size_t left = static_cast<size_t>(length) - sent;
    if (left == 0)
        return length;
    if (!enqueue(data + sent, left))
        return -1;
    if (sendNow)
        setWriteInterest(descriptor_, true);
    return length;
}

bool EpollSocket::enqueue(const char* data, size_t length) {
    // Checked before anything is copied; a queue of exactly kMaxQueuedBytes is still allowed.
    if (queued_ + length > kMaxQueuedBytes) {
        LOG(logging::kWarning,
            "Write queue of socket {} would exceed {} bytes ({} queued, {} more), closing",
            descriptor_, kMaxQueuedBytes, queued_, length);
        close();
        return false;
    }
    while (length > 0) {
        if (!tail_ || tail_->endPosition == kChunkBytes) {
            // Without parentheses after the type, the data array stays uninitialised, which spares
            // clearing 512 KiB for each chunk.
            auto chunk = std::unique_ptr<WriteChunk>(new (std::nothrow) WriteChunk);
            if (!chunk) {
                LOG(logging::kInfo, "Could not allocate memory for a write chunk of socket {}",
                    descriptor_);
                close();
                return false;
            }
            WriteChunk* added = chunk.get();
            (tail_ ? tail_->next : head_) = std::move(chunk);
            tail_ = added;
        }
        // Into an empty queue, 600000 bytes go as 524288 in a first chunk and 75712 in a second.
        const size_t take = std::min<size_t>(length, kChunkBytes - tail_->endPosition);
        memcpy(tail_->data + tail_->endPosition, data, take);
        tail_->endPosition += static_cast<uint32_t>(take);
        queued_ += take;
        data += take;
        length -= take;
    }
    return true;
}

void EpollSocket::onWritable() {
    if (descriptor_ == -1 || !head_)
        return;
    while (head_) {
        WriteChunk& chunk = *head_;
        const size_t pending = chunk.endPosition - chunk.readPosition;
        if (pending > 0) {
            const ssize_t n =
                send(descriptor_, chunk.data + chunk.readPosition, pending, kSendFlags);
            if (n < 0) {
                if (!would_block()) {
                    // This frees the chunk that `chunk` refers to, so nothing may touch it
                    // afterwards.
                    close();
                    return;
                }
                // Once per episode: a peer that reads slowly would make a line per retry.
                if (!slowWrite_)
                    LOG(kSlowWriteVerbosity, "slow partial write {}", queued_);
                slowWrite_ = true;
                setWriteInterest(descriptor_, true);
                return;
            }
            chunk.readPosition += static_cast<uint32_t>(n);
            queued_ -= static_cast<size_t>(n);
            if (chunk.readPosition < chunk.endPosition)
                continue;
        }
        popHead();
    }
    slowWrite_ = false;
    // An empty queue must not keep the interest: a writable socket would wake the loop again and
    // again with nothing to send.
    setWriteInterest(descriptor_, false);
}
