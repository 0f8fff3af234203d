#include "tunnel/epolltuntap.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/byteorder.h"
#include "base/log.h"
#include "tunnel/flowkey.h"

namespace {

constexpr const char* kTunDevicePath = "/dev/net/tun";
// Segmentation of UDP bursts, which kernels since 6.2 offer; older headers lack the names.
constexpr unsigned kTunUdpSegmentsV4 = 0x20;
constexpr unsigned kTunUdpSegmentsV6 = 0x40;
constexpr unsigned kTunTcpOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
// Set in the prefix by the driver when the read buffer was too small for the packet.
constexpr uint16_t kTunPacketStripped = 0x0001;

// Spreads every bit of a conversation key over the queues and the steering slots.
uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    return h ^ (h >> 33);
}

}  // namespace

class EpollTuntap::Queue : public CustomEpollHandler {
  public:
    Queue(EpollTuntap& owner, size_t index, int descriptor)
        : CustomEpollHandler(owner.thread()),
          owner_(owner),
          index_(index),
          descriptor_(descriptor) {}

    bool attach() { return addHandle(descriptor_); }
    void onEvent(const epoll_event& event) override { owner_.onQueueEvent(event, index_); }
    int descriptor() const { return descriptor_; }
    void close() {
        removeHandle(descriptor_);
        ::close(descriptor_);
        descriptor_ = -1;
    }

  private:
    EpollTuntap& owner_;
    size_t index_;
    int descriptor_;
};

EpollTuntap::EpollTuntap(EPollThread* thread, bool tap, size_t queues)
    : CustomEpollHandler(thread) {
    steering_.fill(kNoQueue);
    descriptor_ = open(kTunDevicePath, O_RDWR | O_CLOEXEC);
    if (descriptor_ < 0) {
        LOG(logging::kError, "Could not open /dev/net/tun");
        return;
    }
    // The system chooses the name. A kernel without multi-queue devices or offloads gets a
    // device without them.
    ifreq request{};
    const short offloadFlag = tap ? 0 : IFF_VNET_HDR;
    const bool multiQueue =
        !tap && queues > 1 &&
        (setDevice(descriptor_, request, IFF_TUN | IFF_MULTI_QUEUE | offloadFlag) ||
         setDevice(descriptor_, request, IFF_TUN | IFF_MULTI_QUEUE));
    if (!multiQueue &&
        !setDevice(descriptor_, request, short((tap ? IFF_TAP : IFF_TUN) | offloadFlag)) &&
        !setDevice(descriptor_, request, tap ? IFF_TAP : IFF_TUN)) {
        LOG(logging::kInfo, "Could not create tunnel device");
        close(descriptor_);
        descriptor_ = -1;
        return;
    }
    std::memcpy(name_, request.ifr_name, IFNAMSIZ);
    name_[IFNAMSIZ - 1] = '\0';
    vnetHeader_ = (flags_ & IFF_VNET_HDR) != 0;
    if (vnetHeader_) {
        enableOffloads();
        burst_ = std::make_unique<CoalescedBurst>();
    }
    if (!addHandle(descriptor_)) {
        close(descriptor_);
        descriptor_ = -1;
        return;
    }
    if (multiQueue)
        attachQueues(queues);
}

EpollTuntap::~EpollTuntap() {
    flushBurst();
}

// Without IFF_NO_PI every packet keeps its prefix. Every queue of a device takes the same flags.
bool EpollTuntap::setDevice(int descriptor, ifreq& request, short flags) {
    request.ifr_flags = flags;
    if (ioctl(descriptor, TUNSETIFF, &request) != 0)
        return false;
    flags_ = flags;
    return true;
}

// A kernel that refuses them all still writes the header, empty.
void EpollTuntap::enableOffloads() {
    for (const unsigned offloads :
         {kTunTcpOffloads | kTunUdpSegmentsV4 | kTunUdpSegmentsV6, kTunTcpOffloads}) {
        if (ioctl(descriptor_, TUNSETOFFLOAD, offloads) == 0) {
            LOG(logging::kInfo, "Tun device {} takes offloads {:#x}", name_, offloads);
            return;
        }
    }
    LOG(logging::kWarning, "Tun device {} takes no offloads: errno {}", name_, errno);
}

// A queue that cannot be attached leaves the device with those it has.
void EpollTuntap::attachQueues(size_t queues) {
    while (queueCount() < queues) {
        const int queue = open(kTunDevicePath, O_RDWR | O_CLOEXEC);
        ifreq request{};
        std::memcpy(request.ifr_name, name_, IFNAMSIZ);
        if (queue < 0 || !setDevice(queue, request, flags_)) {
            LOG(logging::kWarning,
                "Tun device {} keeps {} queues: attaching another failed, errno {}", name_,
                queueCount(), errno);
            if (queue >= 0)
                close(queue);
            return;
        }
        auto handler = std::make_unique<Queue>(*this, queueCount(), queue);
        if (!handler->attach()) {
            close(queue);
            return;
        }
        queues_.push_back(std::move(handler));
    }
}

size_t EpollTuntap::steeringSlot(const uint8_t* data, size_t length) {
    return mix(conversation_key_of_buffer(data, length)) % kSteeringSlots;
}

int EpollTuntap::queueDescriptor(size_t index) const {
    return index == 0 ? descriptor_ : queues_.at(index - 1)->descriptor();
}

// A conversation not read yet goes to a queue by its key; the kernel then keeps it there.
int EpollTuntap::queueFor(const uint8_t* data, size_t length) const {
    if (queues_.empty())
        return descriptor_;
    const uint64_t key = mix(conversation_key_of_buffer(data, length));
    const uint8_t learnt = steering_[key % kSteeringSlots];
    return queueDescriptor(learnt != kNoQueue ? learnt : (key >> 32) % queueCount());
}

// A TCP segment may join the burst of its conversation, written at the end of the pass or when
// a packet that does not continue it comes first.
bool EpollTuntap::writePacket(const uint8_t* data, size_t length) {
    if (descriptor_ < 0) {
        LOG(logging::kError, "No tuntap handle!");
        return false;
    }
    if (length < kTunPrefixBytes) {
        LOG(logging::kError, "Packet of {} bytes is shorter than its prefix", length);
        return false;
    }
    CoalescedBurst::Segment segment;
    if (!burst_ || !CoalescedBurst::parse(data, length, segment)) {
        flushBurst();
        return writeOne(data, length, kPlainVnetHeader);
    }
    if (!burst_->add(data, segment)) {
        flushBurst();
        // A kernel that refused the burst takes no more.
        if (!burst_)
            return writeOne(data, length, kPlainVnetHeader);
        burst_->add(data, segment);
    }
    requestPass();
    return true;
}

void EpollTuntap::onPass() {
    flushBurst();
}

// A kernel that refuses a burst gets its segments one by one, and no bursts from then on.
void EpollTuntap::flushBurst() {
    if (!burst_ || burst_->empty() || descriptor_ < 0)
        return;
    uint8_t header[VnetHeader::kBytes];
    size_t length = 0;
    uint8_t* burst = burst_->take(header, &length);
    const VnetHeader vnet = VnetHeader::parse(header);
    if (writeOne(burst, length, header) || vnet.gsoType == VnetHeader::kGsoNone || errno != EINVAL)
        return;
    LOG(logging::kWarning, "Tun device {} refuses coalesced writes: writing packets one by one",
        name_);
    OffloadedPacket segments;
    size_t segmentLength = 0;
    if (segments.start(vnet, burst, length)) {
        while (const uint8_t* segment = segments.next(&segmentLength))
            writeOne(segment, segmentLength, kPlainVnetHeader);
    }
    burst_.reset();
}

bool EpollTuntap::writeOne(const uint8_t* data, size_t length,
                           const uint8_t (&header)[VnetHeader::kBytes]) {
    const int queue = queueFor(data, length);
    const ssize_t written =
        vnetHeader_ ? write_vnet_packet(queue, data, length, header) : write(queue, data, length);
    if (written < 0) {
        const int error = errno;
        LOG(logging::kError, "Packet Write returned {} errno #{}", written, error);
        errno = error;
        return false;
    }
    if (static_cast<size_t>(written) < length) {
        LOG(logging::kError, "Incomplete write!");
        return false;
    }
    return true;
}

bool EpollTuntap::renameInterface(const std::string& name) {
    if (descriptor_ < 0 || name.empty() || name.size() >= IFNAMSIZ)
        return false;
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0)
        return false;
    ifreq request{};
    std::memcpy(request.ifr_name, name_, IFNAMSIZ);
    std::memcpy(request.ifr_newname, name.c_str(), name.size() + 1);
    const bool renamed = ioctl(control, SIOCSIFNAME, &request) == 0;
    if (!renamed)
        LOG(logging::kWarning, "Could not rename interface {} to {}: errno {}", name_, name, errno);
    close(control);
    if (renamed)
        std::memcpy(name_, name.c_str(), name.size() + 1);
    return renamed;
}

ssize_t EpollTuntap::readPacket(int descriptor, uint8_t* buffer, VnetHeader& header) {
    const ssize_t n = vnetHeader_ ? read_vnet_packet(descriptor, buffer, kReadBufferBytes, header)
                                  : read(descriptor, buffer, kReadBufferBytes);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        LOG(logging::kError, "Closing tuntap device {}: read failed with errno {}", name_, errno);
        closeDevice();
    }
    if (n > 0 && (load_be16(buffer) & kTunPacketStripped) != 0) {
        dropOffloaded(header, size_t(n));
        return 0;
    }
    return n;
}

// The kernel sends what it was told the device takes; a read that breaks that is counted, its
// first ones logged.
void EpollTuntap::dropOffloaded(const VnetHeader& header, size_t length) {
    constexpr uint64_t kLoggedDrops = 8;
    if (++offloadDrops_ <= kLoggedDrops)
        LOG(logging::kWarning,
            "Tun device {} dropped a read of {} bytes, cut short or not to be split (segment "
            "type {}, segment {} bytes, checksum at {}+{})",
            name_, length, header.gsoType, header.segmentBytes, header.checksumStart,
            header.checksumOffset);
}

void EpollTuntap::onHangUp() {
    LOG(logging::kError, "Closing tuntap device {}: error or hang-up without data", name_);
    closeDevice();
}

// The queues' handlers stay until the device goes: this may run inside one of their callbacks.
void EpollTuntap::closeDevice() {
    for (auto& queue : queues_)
        queue->close();
    removeHandle(descriptor_);
    close(descriptor_);
    descriptor_ = -1;
}
