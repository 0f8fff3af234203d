// A tun or tap device of the kernel's tun driver, registered with an event-loop thread. The
// device keeps the driver's 4-byte packet-information prefix: every packet read or written starts
// with it, and the tunnel carries it end to end. A tun device takes the kernel's offloads where it
// has them (a virtio-net header on every read and write): one read then brings a whole TCP or UDP
// burst, which is handed on as the packets it stands for, so that the wire sees what a plain
// device would give.
#pragma once

#include <net/if.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eventloop/customepollhandler.h"
#include "tunnel/coalescedburst.h"
#include "tunnel/offloadedpacket.h"

class EpollTuntap : public CustomEpollHandler {
  public:
    // The largest IPv6 packet an offloaded read brings, with the prefix.
    static constexpr size_t kReadBufferBytes = 65536 + 256;
    // One event reads a queue until it is empty, up to this many reads. What the tunnel leaves
    // unread waits in the driver's queue of 500 packets, out of reach of the tunnel's drop rules:
    // once full, it drops whatever comes next, a ping as soon as a flood. A reader that stopped
    // at 32 packets a pass left it full under loads the tunnel could carry.
    static constexpr int kMaxReadsPerEvent = 1024;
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
    // when all of it was written. On a device with offloads, TCP segments that continue each
    // other wait for the end of the pass and go as one burst: their write's failure is logged.
    bool writePacket(const uint8_t* data, size_t length);
    void onPass() override;
    // The descriptor of the queue that a packet of this one's conversation is written to.
    int queueFor(const uint8_t* data, size_t length) const;
    size_t queueCount() const { return isOpen() ? 1 + queues_.size() : 0; }
    int queueDescriptor(size_t index) const;

    bool isOpen() const { return descriptor_ >= 0; }
    // Bytes of the virtio-net header between the prefix and the packet on the descriptors, 0 on a
    // plain device.
    size_t vnetHeaderBytes() const { return vnetHeader_ ? VnetHeader::kBytes : 0; }
    // Offloaded reads the device could not split, dropped.
    uint64_t offloadDrops() const { return offloadDrops_; }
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
    // Reads queue number `queue` until it is empty or kMaxReadsPerEvent reads were made, handing
    // every packet to deliver(data, length). The buffer is reused by the next packet. An error or
    // hang-up without data closes the device, since a level-triggered descriptor in that state
    // would be reported again on every pass.
    template <typename Deliver>
    void drain(const epoll_event& event, size_t queue, uint8_t* buffer, Deliver deliver) {
        if ((event.events & EPOLLIN) == 0) {
            if ((event.events & (EPOLLERR | EPOLLHUP)) != 0)
                onHangUp();
            return;
        }
        const int descriptor = queueDescriptor(queue);
        for (int i = 0; i < kMaxReadsPerEvent; ++i) {
            VnetHeader header;
            const ssize_t n = readPacket(descriptor, buffer, header);
            if (n <= 0)
                return;
            if (!queues_.empty())
                steering_[steeringSlot(buffer, static_cast<size_t>(n))] = uint8_t(queue);
            if (!read_.start(header, buffer, static_cast<size_t>(n))) {
                dropOffloaded(header, static_cast<size_t>(n));
                continue;
            }
            size_t length = 0;
            while (const uint8_t* packet = read_.next(&length))
                deliver(packet, length);
        }
    }

  private:
    class Queue;
    static constexpr uint8_t kNoQueue = 0xff;

    static size_t steeringSlot(const uint8_t* data, size_t length);

    bool setDevice(int descriptor, ifreq& request, short flags);
    void enableOffloads();
    void attachQueues(size_t queues);
    // The read's length without the virtio-net header, which goes to `header`; a failure other
    // than an empty queue closes the device.
    ssize_t readPacket(int descriptor, uint8_t* buffer, VnetHeader& header);
    bool writeOne(const uint8_t* data, size_t length, const uint8_t (&header)[VnetHeader::kBytes]);
    void flushBurst();
    void dropOffloaded(const VnetHeader& header, size_t length);
    void onHangUp();
    void closeDevice();

    int descriptor_ = -1;
    char name_[IFNAMSIZ] = {};
    short flags_ = 0;
    bool vnetHeader_ = false;
    uint64_t offloadDrops_ = 0;
    OffloadedPacket read_;
    // Only on a device with offloads, and only while the kernel takes bursts.
    std::unique_ptr<CoalescedBurst> burst_;
    // Queues after the first, each registered as a handler of its own so that its events name it.
    std::vector<std::unique_ptr<Queue>> queues_;
    std::array<uint8_t, kSteeringSlots> steering_;
};
