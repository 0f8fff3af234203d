#include "channel/bondingchanneludpsocket.h"

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "settings/globalflagregistry.h"

namespace {

constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

BondingChannelUDPSocket::BondingChannelUDPSocket(EPollThread* thread)
    : EpollUDPSocket(thread, -1), batching_(global_flags::useMMSG) {
    for (size_t i = 0; i < kBatch; ++i) {
        receiveVectors_[i] = {receiveSlots_[i].data(), kSlotBytes};
        sendVectors_[i] = {sendSlots_[i].data(), 0};
        receiveHeaders_[i] = {};
        sendHeaders_[i] = {};
        sendHeaders_[i].msg_hdr.msg_iov = &sendVectors_[i];
        sendHeaders_[i].msg_hdr.msg_iovlen = 1;
    }
}

uint8_t* BondingChannelUDPSocket::nextSendSlot() {
    if (!batching_)
        return single_.data();
    if (queued_ == kBatch && !flushSendQueue())
        return nullptr;
    return sendSlots_[queued_].data();
}

bool BondingChannelUDPSocket::commitSendSlot(size_t length) {
    if (descriptor_ == -1)
        return false;
    if (!batching_)
        return ::send(descriptor_, single_.data(), length, kFlags) == ssize_t(length);
    if (length > kMaxQueuedBytes)
        return false;
    sendVectors_[queued_].iov_len = length;
    ++queued_;
    return true;
}

bool BondingChannelUDPSocket::sendRaw(const uint8_t* bytes, size_t length) {
    if (descriptor_ == -1)
        return false;
    if (!batching_)
        return ::send(descriptor_, bytes, length, kFlags) == ssize_t(length);
    uint8_t* slot = length <= kMaxQueuedBytes ? nextSendSlot() : nullptr;
    if (slot == nullptr)
        return false;
    std::memcpy(slot, bytes, length);
    return commitSendSlot(length);
}

bool BondingChannelUDPSocket::flushSendQueue() {
    if (queued_ == 0)
        return true;
    const int sent = descriptor_ == -1
                         ? -1
                         : sendmmsg(descriptor_, sendHeaders_.data(), unsigned(queued_), kFlags);
    if (sent < 0) {
        if (descriptor_ == -1 || !would_block(errno))
            queued_ = 0;
        return false;
    }
    if (sent == 0) {
        LOG(logging::kInfo, "wrote no packets");
        return false;
    }
    // The unsent rest moves to the front in its order; partial writes are rare.
    const size_t rest = queued_ - size_t(sent);
    for (size_t i = 0; i < rest; ++i) {
        const size_t from = size_t(sent) + i;
        std::memcpy(sendSlots_[i].data(), sendSlots_[from].data(), sendVectors_[from].iov_len);
        sendVectors_[i].iov_len = sendVectors_[from].iov_len;
    }
    queued_ = rest;
    return true;
}

void BondingChannelUDPSocket::onEvent(const epoll_event& event) {
    if (!(event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
        return;
    if (batching_)
        readBatches();
    else
        readOneByOne();
}

void BondingChannelUDPSocket::readOneByOne() {
    for (size_t reads = 0; reads < kMaxReadsPerEvent && descriptor_ != -1;) {
        socklen_t sourceLength = sizeof sources_[0];
        auto* source = reinterpret_cast<sockaddr*>(&sources_[0]);
        const ssize_t got = recvfrom(descriptor_, receiveSlots_[0].data(), kSlotBytes, kFlags,
                                     source, &sourceLength);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (!would_block(errno))
                close();
            return;
        }
        ++reads;
        if (onPacket(source, sourceLength, receiveSlots_[0].data(), size_t(got)) == 0)
            return;
    }
}

void BondingChannelUDPSocket::readBatches() {
    for (size_t reads = 0; reads < kMaxReadsPerEvent && descriptor_ != -1; reads += kBatch) {
        for (size_t i = 0; i < kBatch; ++i) {
            msghdr& header = receiveHeaders_[i].msg_hdr;
            header = {};
            header.msg_name = &sources_[i];
            header.msg_namelen = sizeof sources_[i];
            header.msg_iov = &receiveVectors_[i];
            header.msg_iovlen = 1;
        }
        const int got = recvmmsg(descriptor_, receiveHeaders_.data(), kBatch, kFlags, nullptr);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (!would_block(errno)) {
                LOG(logging::kInfo, "recvmmsg/socket error {}", errno);
                close();
            }
            return;
        }
        for (int i = 0; i < got; ++i) {
            const msghdr& header = receiveHeaders_[size_t(i)].msg_hdr;
            if (onPacket(static_cast<const sockaddr*>(header.msg_name), header.msg_namelen,
                         receiveSlots_[size_t(i)].data(), receiveHeaders_[size_t(i)].msg_len) == 0)
                return;
        }
        if (size_t(got) < kBatch)
            return;
    }
}
