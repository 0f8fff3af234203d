// The socket under the UDP data transports. Datagrams move by the fastest path the kernel takes:
// runs of equal-sized datagrams in one buffer with segmentation and receive offload, then up to
// 32 each way per sendmmsg and recvmmsg, then one per system call. Every slot lives inside the
// object, so moving a datagram never allocates.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "sockets/epolludpsocket.h"

// The segment size the kernel reported for a buffer that receive offload coalesced; the whole
// length without one.
size_t gro_segment_size(msghdr& header, size_t length);

class BondingChannelUDPSocket : public EpollUDPSocket {
  public:
    // Fastest first; each path falls back to the next one where the kernel refuses it.
    enum class Path : uint8_t { Offload, Batch, Single };

    // System calls made and datagrams moved, for the benchmarks' calls per packet.
    struct Counters {
        uint64_t sendCalls = 0;
        uint64_t sentDatagrams = 0;
        uint64_t receiveCalls = 0;
        uint64_t receivedDatagrams = 0;
    };

    static constexpr size_t kBatch = 32;
    static constexpr size_t kSlotBytes = 1600;  // longer datagrams arrive cut to this
    static constexpr size_t kMaxQueuedBytes = kSlotBytes - 1;
    // Datagrams read per readiness event: a flood cannot keep the loop from its other handlers
    // and ticks; what is left is read on the next pass. A coalesced buffer is always read whole.
    static constexpr size_t kMaxReadsPerEvent = 8 * kBatch;
    // Receive offload hands over up to 64 KiB of datagrams in one buffer.
    static constexpr size_t kCoalescedBytes = 65536;
    static constexpr size_t kCoalescedReads = 8;

    // `fastest` caps the path whatever the kernel offers (tests force the fallbacks with it).
    explicit BondingChannelUDPSocket(EPollThread* thread, Path fastest = Path::Offload);

    void onEvent(const epoll_event& event) override;
    // Chooses the paths at once: datagrams that arrive before receive offload is on are never
    // coalesced.
    void onConnected() override;
    void close() override;
    // One received datagram, changeable in place; 0 ends the current reading.
    virtual int onPacket(const sockaddr* source, socklen_t sourceLength, uint8_t* bytes,
                         size_t length) = 0;

    // Room for the next datagram: the send queue's next slot (flushing a full queue first), or
    // on the single path a buffer of its own; null when a full queue cannot be written out.
    uint8_t* nextSendSlot();
    // Sends or queues the datagram built in the slot nextSendSlot() gave; true when all of it
    // went out or was queued.
    bool commitSendSlot(size_t length);
    bool sendRaw(const uint8_t* bytes, size_t length);
    // Writes the queue out with one system call; false when not all of it could be written now.
    bool flushSendQueue();

    // Caps the paths from the next call on; set it before datagrams move.
    void limitPath(Path fastest);
    // Chooses the paths for the descriptor held, once per descriptor; onConnected and the first
    // use run it, a descriptor assigned otherwise should run it at once.
    void preparePaths();
    // The paths chosen for the current descriptor (the cap until one is held).
    Path sendPath();
    Path receivePath();
    size_t queued() const { return queued_; }
    const Counters& counters() const { return counters_; }

  private:
    using Slot = std::array<uint8_t, kSlotBytes>;
    // Room for one control message carrying a segment size.
    union Control {
        cmsghdr header;
        uint8_t bytes[CMSG_SPACE(sizeof(int))];
    };

    void readOneByOne();
    void readBatches();
    // The queue as messages: on the offload path one per run of equal-sized datagrams (the
    // last one of a run may be shorter), else one per datagram. Returns their count.
    size_t buildMessages();
    // Datagrams out of the first `messages` messages.
    size_t datagramsIn(size_t messages) const;
    bool sendOne(const uint8_t* bytes, size_t length);
    // The queue with one sendmmsg, again at once where the kernel refused a segmented run; the
    // messages sent or -1.
    int sendMessages();
    // The queue on the single path; the datagrams sent, -1 when the first one failed.
    int sendOneByOne();
    // True when the kernel refused a segmented first message and the queue can go again.
    bool onOffloadRefused(int error);

    Path limit_;
    Path sendPath_;
    Path receivePath_;
    int preparedFor_ = -1;  // the descriptor the paths were chosen for
    // Runs of datagrams this long or longer go out unsegmented: the kernel refused them (the
    // path's MTU is too small for a segment).
    size_t segmentLimit_ = SIZE_MAX;
    bool refusalLogged_ = false;
    Counters counters_;

    // Either kBatch slots of kSlotBytes or kCoalescedReads buffers of kCoalescedBytes.
    std::array<uint8_t, kCoalescedReads * kCoalescedBytes> receiveArea_;
    std::array<sockaddr_in6, kBatch> sources_;  // room for either address family
    std::array<iovec, kBatch> receiveVectors_;
    std::array<mmsghdr, kBatch> receiveHeaders_;
    std::array<Control, kCoalescedReads> receiveControls_;
    size_t queued_ = 0;
    std::array<Slot, kBatch> sendSlots_;
    std::array<iovec, kBatch> sendVectors_;
    std::array<mmsghdr, kBatch> sendHeaders_;
    std::array<Control, kBatch> sendControls_;
    std::array<uint8_t, kBatch> runLengths_;  // datagrams per message
    Slot single_;
};
