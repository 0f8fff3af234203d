#include "tunnel/epolltuntap.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "tunnel/flowkey.h"

namespace {

constexpr const char* kTunDevicePath = "/dev/net/tun";

// Without IFF_NO_PI every packet keeps its prefix.
bool set_device(int descriptor, ifreq& request, short flags) {
    request.ifr_flags = flags;
    return ioctl(descriptor, TUNSETIFF, &request) == 0;
}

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
    // The system chooses the name. A kernel without multi-queue devices gets a plain one.
    ifreq request{};
    const bool multiQueue =
        !tap && queues > 1 && set_device(descriptor_, request, IFF_TUN | IFF_MULTI_QUEUE);
    if (!multiQueue && !set_device(descriptor_, request, tap ? IFF_TAP : IFF_TUN)) {
        LOG(logging::kInfo, "Could not create tunnel device");
        close(descriptor_);
        descriptor_ = -1;
        return;
    }
    std::memcpy(name_, request.ifr_name, IFNAMSIZ);
    name_[IFNAMSIZ - 1] = '\0';
    if (!addHandle(descriptor_)) {
        close(descriptor_);
        descriptor_ = -1;
        return;
    }
    if (multiQueue)
        attachQueues(queues);
}

EpollTuntap::~EpollTuntap() = default;

// A queue that cannot be attached leaves the device with those it has.
void EpollTuntap::attachQueues(size_t queues) {
    while (queueCount() < queues) {
        const int queue = open(kTunDevicePath, O_RDWR | O_CLOEXEC);
        ifreq request{};
        std::memcpy(request.ifr_name, name_, IFNAMSIZ);
        if (queue < 0 || !set_device(queue, request, IFF_TUN | IFF_MULTI_QUEUE)) {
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

bool EpollTuntap::writePacket(const uint8_t* data, size_t length) {
    if (descriptor_ < 0) {
        LOG(logging::kError, "No tuntap handle!");
        return false;
    }
    const ssize_t written = write(queueFor(data, length), data, length);
    if (written < 0) {
        LOG(logging::kError, "Packet Write returned {} errno #{}", written, errno);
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

ssize_t EpollTuntap::readPacket(int descriptor, uint8_t* buffer) {
    const ssize_t n = read(descriptor, buffer, kReadBufferBytes);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        LOG(logging::kError, "Closing tuntap device {}: read failed with errno {}", name_, errno);
        closeDevice();
    }
    return n;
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
