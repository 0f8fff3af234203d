// A tun or tap device of the kernel's tun driver, registered with an event-loop thread. The
// device keeps the driver's 4-byte packet-information prefix: every packet read or written starts
// with it, and the tunnel carries it end to end.
#pragma once

#include <net/if.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "eventloop/customepollhandler.h"

class EpollTuntap : public CustomEpollHandler {
  public:
    static constexpr size_t kReadBufferBytes = 65536;
    static constexpr int kMaxReadsPerEvent = 32;
    // While what is read is dropped anyway, reading on costs little and moves the drop from the
    // driver's queue, which drops whatever comes last, to the tunnel's rule, which drops from the
    // flow that holds the most: a flood then cannot take a ping's place.
    static constexpr int kMaxReadsWhileDropping = 1024;

    // Creates the device at once; a failure is logged and leaves the object without a device.
    EpollTuntap(EPollThread* thread, bool tap);
    ~EpollTuntap() override = default;

    // One packet, prefix included, in a single write; true only when all of it was written.
    bool writePacket(const uint8_t* data, size_t length);

    bool isOpen() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }
    const char* interfaceName() const { return name_; }
    // Renames the interface (it must be down); the name stays unchanged when the system refuses.
    bool renameInterface(const std::string& name);

  protected:
    // Reads up to kMaxReadsPerEvent packets and hands each to deliver(data, length), which returns
    // true while its receiver drops packets: then up to kMaxReadsWhileDropping. The buffer is
    // reused by the next read. An error or hang-up without data closes the device, since a
    // level-triggered descriptor in that state would be reported again on every pass.
    template <typename Deliver>
    void drain(const epoll_event& event, uint8_t* buffer, Deliver deliver) {
        if ((event.events & EPOLLIN) == 0) {
            if ((event.events & (EPOLLERR | EPOLLHUP)) != 0)
                onHangUp();
            return;
        }
        for (int i = 0; i < kMaxReadsWhileDropping; ++i) {
            const ssize_t n = readPacket(buffer);
            if (n <= 0)
                return;
            const bool dropping = deliver(buffer, static_cast<size_t>(n));
            if (i + 1 >= kMaxReadsPerEvent && !dropping)
                return;
        }
    }

  private:
    // The read's result; a failure other than an empty queue closes the device.
    ssize_t readPacket(uint8_t* buffer);
    void onHangUp();
    void closeDevice();

    int descriptor_ = -1;
    char name_[IFNAMSIZ] = {};
};
