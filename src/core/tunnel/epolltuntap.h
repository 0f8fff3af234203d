// A tun or tap device of the kernel's tun driver, registered with an event-loop thread. The
// device keeps the driver's 4-byte packet-information prefix: every packet read or written starts
// with it, and the tunnel carries it end to end.
#pragma once

#include <net/if.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eventloop/customepollhandler.h"

class EpollTuntap : public CustomEpollHandler {
  public:
    static constexpr size_t kReadBufferBytes = 65536;
    static constexpr int kMaxReadsPerEvent = 32;
    // While what is read is dropped anyway, reading on costs little and moves the drop from the
    // driver's queue, which drops whatever comes last, to the tunnel's rule, which drops from the
    // flow that holds the most: a flood then cannot take a ping's place.
    static constexpr int kMaxReadsWhileDropping = 1024;
    // Queues of a tun device (a tap device has one). The kernel keeps each conversation on one
    // queue: the one its packets from the tunnel were last written to, else one chosen by its
    // hash. Every queue is read in its own turn, so a flood fills and loses only its own queue,
    // and a ping on another one waits behind no more than one turn of the flood.
    static constexpr size_t kTunQueues = 8;
    // Conversations (by flow key) whose queue the device remembers; a packet from the tunnel is
    // written to the queue its conversation was last read from, so that the kernel's choice and
    // ours agree and a conversation never moves between queues while packets wait in both.
    static constexpr size_t kSteeringSlots = 4096;

    // Creates the device at once, a tun device with up to `queues` queues; a failure is logged
    // and leaves the object without a device.
    EpollTuntap(EPollThread* thread, bool tap, size_t queues = kTunQueues);
    ~EpollTuntap() override;

    // One packet, prefix included, in a single write on its conversation's queue; true only
    // when all of it was written.
    bool writePacket(const uint8_t* data, size_t length);
    // The descriptor of the queue that a packet of this one's conversation is written to.
    int queueFor(const uint8_t* data, size_t length) const;
    size_t queueCount() const { return isOpen() ? 1 + queues_.size() : 0; }
    int queueDescriptor(size_t index) const;

    bool isOpen() const { return descriptor_ >= 0; }
    // The first queue's.
    int descriptor() const { return descriptor_; }
    const char* interfaceName() const { return name_; }
    // Renames the interface (it must be down); the name stays unchanged when the system refuses.
    bool renameInterface(const std::string& name);

    void onEvent(const epoll_event& event) final { onQueueEvent(event, 0); }
    // An event on queue number `queue` (0 the first).
    virtual void onQueueEvent(const epoll_event& event, size_t queue) {
        (void)event;
        (void)queue;
    }

  protected:
    // Reads up to kMaxReadsPerEvent packets of queue number `queue` and hands each to deliver(data,
    // length), which returns true while its receiver drops packets: then up to
    // kMaxReadsWhileDropping. The buffer is reused by the next read. An error or hang-up without
    // data closes the device, since a level-triggered descriptor in that state would be reported
    // again on every pass.
    template <typename Deliver>
    void drain(const epoll_event& event, size_t queue, uint8_t* buffer, Deliver deliver) {
        if ((event.events & EPOLLIN) == 0) {
            if ((event.events & (EPOLLERR | EPOLLHUP)) != 0)
                onHangUp();
            return;
        }
        const int descriptor = queueDescriptor(queue);
        for (int i = 0; i < kMaxReadsWhileDropping; ++i) {
            const ssize_t n = readPacket(descriptor, buffer);
            if (n <= 0)
                return;
            if (!queues_.empty())
                steering_[steeringSlot(buffer, static_cast<size_t>(n))] = uint8_t(queue);
            const bool dropping = deliver(buffer, static_cast<size_t>(n));
            if (i + 1 >= kMaxReadsPerEvent && !dropping)
                return;
        }
    }

  private:
    class Queue;
    static constexpr uint8_t kNoQueue = 0xff;

    static size_t steeringSlot(const uint8_t* data, size_t length);

    void attachQueues(size_t queues);
    // The read's result; a failure other than an empty queue closes the device.
    ssize_t readPacket(int descriptor, uint8_t* buffer);
    void onHangUp();
    void closeDevice();

    int descriptor_ = -1;
    char name_[IFNAMSIZ] = {};
    // Queues after the first, each registered as a handler of its own so that its events name it.
    std::vector<std::unique_ptr<Queue>> queues_;
    std::array<uint8_t, kSteeringSlots> steering_;
};
