/*
 * Moves datagrams through a UDP socket with few system calls. A sender fills the buffer from
 * nextSendSlot and commits it, which queues it or, on the single path with an empty queue, sends
 * it at once; flushSendQueue later groups the queue into messages and writes them. Readiness
 * events run the read loop of the chosen path, which gives onPacket one datagram at a time.
 * Received bytes lie in a reused area, so onPacket must finish with them before it returns.
 */
#include "channel/bondingchanneludpsocket.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace {

constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

// Both read layouts share receiveArea_ and the per-message arrays, so the coalesced one needs at
// least as much room and no more messages than the batch one: 8 * 65536 = 524288 bytes against 32
// * 1600 = 51200.
static_assert(BondingChannelUDPSocket::kCoalescedReads <= BondingChannelUDPSocket::kBatch);
static_assert(BondingChannelUDPSocket::kCoalescedReads * BondingChannelUDPSocket::kCoalescedBytes >=
              BondingChannelUDPSocket::kBatch * BondingChannelUDPSocket::kSlotBytes);

// A whole queue segmented into one run must still fit one IPv4 datagram.
static_assert(BondingChannelUDPSocket::kBatch * BondingChannelUDPSocket::kMaxQueuedBytes <= 65507);

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool segmentation_available(int descriptor) {
    int size = 0;
    socklen_t length = sizeof size;
    return getsockopt(descriptor, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
}

bool set_receive_offload(int descriptor, bool on) {
    const int value = on ? 1 : 0;
    return setsockopt(descriptor, SOL_UDP, UDP_GRO, &value, sizeof value) == 0;
}

}  // namespace

size_t gro_segment_size(msghdr& header, size_t length) {
    // A 4500-byte buffer marked 1400 holds datagrams of 1400, 1400, 1400 and 300 bytes. Sizes of
    // zero or below are passed over, since readBatches could not advance by them.
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO ||
            c->cmsg_len < CMSG_LEN(sizeof(int)))
            continue;
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0)
            return size_t(size);
    }
    return length;
}

BondingChannelUDPSocket::BondingChannelUDPSocket(EPollThread* thread, Path fastest)
    : EpollUDPSocket(thread, -1), limit_(fastest), sendPath_(fastest), receivePath_(fastest) {
    for (size_t i = 0; i < kBatch; ++i) {
        // Each vector stays tied to its slot for good; queueing changes only iov_len, and a
        // partial flush moves bytes instead of pointers.
        sendVectors_[i] = {sendSlots_[i].data(), 0};
        receiveHeaders_[i] = {};
        sendHeaders_[i] = {};
    }
}

void BondingChannelUDPSocket::limitPath(Path fastest) {
    limit_ = fastest;
    preparedFor_ = -1;
}

BondingChannelUDPSocket::Path BondingChannelUDPSocket::sendPath() {
    preparePaths();
    return sendPath_;
}

BondingChannelUDPSocket::Path BondingChannelUDPSocket::receivePath() {
    preparePaths();
    return receivePath_;
}

void BondingChannelUDPSocket::close() {
    // The kernel may give the next socket the same descriptor number; without this reset
    // preparePaths would keep the old socket's choice.
    preparedFor_ = -1;
    EpollUDPSocket::close();
}

void BondingChannelUDPSocket::onConnected() {
    preparePaths();
}

// Chosen once per descriptor, from what the kernel and the socket's family take.
void BondingChannelUDPSocket::preparePaths() {
    if (descriptor_ == preparedFor_)
        return;
    // Starts again from the cap and forgets the segment limit learned on another socket. Larger
    // Path values are slower, so the std::max below can only step down.
    sendPath_ = receivePath_ = limit_;
    segmentLimit_ = SIZE_MAX;
    if (descriptor_ == -1)
        return;
    preparedFor_ = descriptor_;
    if (sendPath_ == Path::Offload && !segmentation_available(descriptor_))
        sendPath_ = Path::Batch;
    if (sendPath_ == Path::Batch && sendmmsg(descriptor_, nullptr, 0, kFlags) < 0)
        sendPath_ = Path::Single;
    // Off again when capped: coalesced buffers would be cut to a slot.
    if (!set_receive_offload(descriptor_, receivePath_ == Path::Offload))
        receivePath_ = std::max(receivePath_, Path::Batch);
    if (receivePath_ == Path::Batch && recvmmsg(descriptor_, nullptr, 0, kFlags, nullptr) < 0)
        receivePath_ = Path::Single;
}

uint8_t* BondingChannelUDPSocket::nextSendSlot() {
    preparePaths();
    // single_ serves only while the queue is empty. If the path changed with datagrams still
    // queued, new ones go behind them to keep the order.
    if (sendPath_ == Path::Single && queued_ == 0)
        return single_.data();
    if (queued_ == kBatch && !flushSendQueue())
        return nullptr;
    return sendSlots_[queued_].data();
}

bool BondingChannelUDPSocket::commitSendSlot(size_t length) {
    if (descriptor_ == -1)
        return false;
    // The same test as in nextSendSlot, so it picks the buffer that was handed out; nothing that
    // changes the queue or the path may run between the two calls.
    if (sendPath_ == Path::Single && queued_ == 0)
        return sendOne(single_.data(), length);
    if (length > kMaxQueuedBytes)
        return false;
    sendVectors_[queued_].iov_len = length;
    ++queued_;
    return true;
}

bool BondingChannelUDPSocket::sendRaw(const uint8_t* bytes, size_t length) {
    if (descriptor_ == -1)
        return false;
    preparePaths();
    if (sendPath_ == Path::Single && queued_ == 0)
        return sendOne(bytes, length);
    uint8_t* slot = length <= kMaxQueuedBytes ? nextSendSlot() : nullptr;
    if (slot == nullptr)
        return false;
    if (length > 0)
        std::memcpy(slot, bytes, length);
    return commitSendSlot(length);
}

size_t BondingChannelUDPSocket::buildMessages() {
    // Sizes 1400, 1400, 1400, 600, 1400 become two messages: the first four datagrams with a
    // segment size of 1400, then the last alone. A shorter datagram must end its run because the
    // kernel cuts every segment but the last to the full size.
    const bool segmenting = sendPath_ == Path::Offload;
    size_t messages = 0;
    for (size_t first = 0; first < queued_; ++messages) {
        const size_t size = sendVectors_[first].iov_len;
        size_t run = 1;
        if (segmenting && size > 0 && size < segmentLimit_) {
            while (first + run < queued_ && sendVectors_[first + run].iov_len == size)
                ++run;
            // The kernel's last segment may be shorter; an empty one would vanish.
            if (first + run < queued_ && sendVectors_[first + run].iov_len < size &&
                sendVectors_[first + run].iov_len > 0)
                ++run;
        }
        msghdr& header = sendHeaders_[messages].msg_hdr;
        header = {};
        header.msg_iov = &sendVectors_[first];
        header.msg_iovlen = run;
        // A lone datagram carries no control message, and onOffloadRefused tells segmented
        // messages from plain ones by that.
        if (run > 1) {
            Control& control = sendControls_[messages];
            header.msg_control = control.bytes;
            header.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
            cmsghdr* c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto segment = uint16_t(size);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        runLengths_[messages] = uint8_t(run);
        first += run;
    }
    return messages;
}

size_t BondingChannelUDPSocket::datagramsIn(size_t messages) const {
    size_t datagrams = 0;
    for (size_t i = 0; i < messages; ++i)
        datagrams += runLengths_[i];
    return datagrams;
}

bool BondingChannelUDPSocket::sendOne(const uint8_t* bytes, size_t length) {
    ++counters_.sendCalls;
    if (::send(descriptor_, bytes, length, kFlags) != ssize_t(length))
        return false;
    ++counters_.sentDatagrams;
    return true;
}

int BondingChannelUDPSocket::sendOneByOne() {
    size_t sent = 0;
    for (; sent < queued_; ++sent) {
        runLengths_[sent] = 1;
        if (!sendOne(sendSlots_[sent].data(), sendVectors_[sent].iov_len))
            return sent > 0 ? int(sent) : -1;
    }
    return int(sent);
}

bool BondingChannelUDPSocket::onOffloadRefused(int error) {
    // sendmmsg returns -1 only when its first message fails, so message 0 is the one refused.
    if (sendHeaders_[0].msg_hdr.msg_control == nullptr)
        return false;
    const size_t size = sendVectors_[0].iov_len;
    // Each refusal makes progress, so the retry loop ends: segmentLimit_ drops to a size that was
    // below it, or the path leaves Offload. After EINVAL at 1450, runs of 1400 are still segmented
    // while 1450 and longer go singly.
    if (error == EINVAL)
        segmentLimit_ = std::min(segmentLimit_, size);
    else if (error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP)
        sendPath_ = Path::Batch;
    else
        return false;
    if (!refusalLogged_)
        LOG(logging::kInfo, "UDP segmentation offload refused for {}-byte datagrams (errno {})",
            size, error);
    refusalLogged_ = true;
    return true;
}

bool BondingChannelUDPSocket::flushSendQueue() {
    if (queued_ == 0)
        return true;
    if (descriptor_ == -1) {
        queued_ = 0;
        return false;
    }
    preparePaths();
    const int sent = sendPath_ == Path::Single ? sendOneByOne() : sendMessages();
    if (sent < 0) {
        // A full socket buffer keeps the queue for a later flush; on another error the queue is
        // dropped, so that a lasting failure cannot leave it full.
        if (!would_block(errno))
            queued_ = 0;
        return false;
    }
    if (sent == 0) {
        LOG(logging::kInfo, "wrote no packets");
        return false;
    }
    const size_t done = datagramsIn(size_t(sent));
    // The unsent rest moves to the front in its order; partial writes are rare.
    const size_t rest = queued_ - done;
    // With 20 of 32 sent, slots 20 to 31 move to 0 to 11. Going upwards never overwrites a slot
    // still to be copied, as done is at least 1.
    for (size_t i = 0; i < rest; ++i) {
        const size_t from = done + i;
        std::memcpy(sendSlots_[i].data(), sendSlots_[from].data(), sendVectors_[from].iov_len);
        sendVectors_[i].iov_len = sendVectors_[from].iov_len;
    }
    queued_ = rest;
    return true;
}

int BondingChannelUDPSocket::sendMessages() {
    int sent = 0;
    do {
        const size_t messages = buildMessages();
        ++counters_.sendCalls;
        sent = sendmmsg(descriptor_, sendHeaders_.data(), unsigned(messages), kFlags);
    } while (sent < 0 && onOffloadRefused(errno));
    if (sent > 0)
        counters_.sentDatagrams += datagramsIn(size_t(sent));
    return sent;
}

void BondingChannelUDPSocket::onEvent(const epoll_event& event) {
    // Errors and hang-ups lead to a read too: the receive call returns a pending error, and the
    // read loop then closes the socket unless the call can be retried.
    if (!(event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
        return;
    preparePaths();
    if (receivePath_ == Path::Single)
        readOneByOne();
    else
        readBatches();
}

void BondingChannelUDPSocket::readOneByOne() {
    uint8_t* slot = receiveArea_.data();
    for (size_t reads = 0; reads < kMaxReadsPerEvent && descriptor_ != -1;) {
        socklen_t sourceLength = sizeof sources_[0];
        auto* source = reinterpret_cast<sockaddr*>(&sources_[0]);
        ++counters_.receiveCalls;
        const ssize_t got = recvfrom(descriptor_, slot, kSlotBytes, kFlags, source, &sourceLength);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (!would_block(errno))
                close();
            return;
        }
        ++reads;
        ++counters_.receivedDatagrams;
        if (onPacket(source, sourceLength, slot, size_t(got)) == 0)
            return;
    }
}

void BondingChannelUDPSocket::readBatches() {
    const bool coalesced = receivePath_ == Path::Offload;
    const size_t slots = coalesced ? kCoalescedReads : kBatch;
    const size_t slotBytes = coalesced ? kCoalescedBytes : kSlotBytes;
    for (size_t reads = 0; reads < kMaxReadsPerEvent && descriptor_ != -1;) {
        // Headers are set up afresh for each call, since recvmmsg overwrites the address and
        // control lengths with what it received.
        for (size_t i = 0; i < slots; ++i) {
            receiveVectors_[i] = {receiveArea_.data() + i * slotBytes, slotBytes};
            msghdr& header = receiveHeaders_[i].msg_hdr;
            header = {};
            header.msg_name = &sources_[i];
            header.msg_namelen = sizeof sources_[i];
            header.msg_iov = &receiveVectors_[i];
            header.msg_iovlen = 1;
            if (coalesced) {
                header.msg_control = receiveControls_[i].bytes;
                header.msg_controllen = sizeof receiveControls_[i].bytes;
            }
        }
        ++counters_.receiveCalls;
        const int got =
            recvmmsg(descriptor_, receiveHeaders_.data(), unsigned(slots), kFlags, nullptr);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (!would_block(errno)) {
                LOG(logging::kInfo, "recvmmsg/socket error {}", errno);
                close();
            }
            return;
        }
        for (size_t i = 0; i < size_t(got); ++i) {
            msghdr& header = receiveHeaders_[i].msg_hdr;
            const size_t length = receiveHeaders_[i].msg_len;
            const size_t segment = coalesced ? gro_segment_size(header, length) : length;
            auto* bytes = static_cast<uint8_t*>(receiveVectors_[i].iov_base);
            // An empty datagram is one packet too.
            size_t offset = 0;
            // With 3000 bytes and a segment of 1400, offsets 0, 1400 and 2800 give pieces of 1400,
            // 1400 and 200. An over-long piece is cut for onPacket, but offset advances by its
            // full size so that the next one starts at its own first byte.
            do {
                const size_t piece = std::min(segment, length - offset);
                ++reads;
                ++counters_.receivedDatagrams;
                if (onPacket(static_cast<const sockaddr*>(header.msg_name), header.msg_namelen,
                             bytes + offset, std::min(piece, kSlotBytes)) == 0)
                    return;
                offset += piece;
            } while (offset < length);
        }
        // Fewer messages than asked for means the socket was drained, so the call that would only
        // report that is saved.
        if (size_t(got) < slots)
            return;
    }
}
