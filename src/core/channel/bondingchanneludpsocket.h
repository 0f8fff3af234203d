// The socket under the UDP data transports: one datagram per system call, or with useMMSG up to
// 32 each way per sendmmsg and recvmmsg. Every slot lives inside the object, so moving a
// datagram never allocates.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "sockets/epolludpsocket.h"

class BondingChannelUDPSocket : public EpollUDPSocket {
  public:
    static constexpr size_t kBatch = 32;
    static constexpr size_t kSlotBytes = 1600;  // longer datagrams arrive cut to this
    static constexpr size_t kMaxQueuedBytes = kSlotBytes - 1;
    // Datagrams read per readiness event: a flood cannot keep the loop from its other handlers
    // and ticks; what is left is read on the next pass.
    static constexpr size_t kMaxReadsPerEvent = 8 * kBatch;

    explicit BondingChannelUDPSocket(EPollThread* thread);

    void onEvent(const epoll_event& event) override;
    // One received datagram, changeable in place; 0 ends the current reading.
    virtual int onPacket(const sockaddr* source, socklen_t sourceLength, uint8_t* bytes,
                         size_t length) = 0;

    // Room for the next datagram: the send queue's next slot (flushing a full queue first), or
    // without batching a buffer of its own; null when a full queue cannot be written out.
    uint8_t* nextSendSlot();
    // Sends or queues the datagram built in the slot nextSendSlot() gave; true when all of it
    // went out or was queued.
    bool commitSendSlot(size_t length);
    bool sendRaw(const uint8_t* bytes, size_t length);
    // Writes the queue out with one sendmmsg; false when not all of it could be written now.
    bool flushSendQueue();

    bool batching() const { return batching_; }
    size_t queued() const { return queued_; }

  private:
    using Slot = std::array<uint8_t, kSlotBytes>;

    void readOneByOne();
    void readBatches();

    const bool batching_;
    std::array<Slot, kBatch> receiveSlots_;
    std::array<sockaddr_in6, kBatch> sources_;  // room for either address family
    std::array<iovec, kBatch> receiveVectors_;
    std::array<mmsghdr, kBatch> receiveHeaders_;
    size_t queued_ = 0;
    std::array<Slot, kBatch> sendSlots_;
    std::array<iovec, kBatch> sendVectors_;
    std::array<mmsghdr, kBatch> sendHeaders_;
    Slot single_;
};
