#include "tunnel/epolltuntap.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace {

constexpr const char* kTunDevicePath = "/dev/net/tun";

}  // namespace

EpollTuntap::EpollTuntap(EPollThread* thread, bool tap) : CustomEpollHandler(thread) {
    descriptor_ = open(kTunDevicePath, O_RDWR | O_CLOEXEC);
    if (descriptor_ < 0) {
        LOG(logging::kError, "Could not open /dev/net/tun");
        return;
    }
    // The system chooses the name; without IFF_NO_PI every packet keeps its prefix.
    ifreq request{};
    request.ifr_flags = tap ? IFF_TAP : IFF_TUN;
    if (ioctl(descriptor_, TUNSETIFF, &request) < 0) {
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
    }
}

bool EpollTuntap::writePacket(const uint8_t* data, size_t length) {
    if (descriptor_ < 0) {
        LOG(logging::kError, "No tuntap handle!");
        return false;
    }
    const ssize_t written = write(descriptor_, data, length);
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

ssize_t EpollTuntap::readPacket(uint8_t* buffer) {
    const ssize_t n = read(descriptor_, buffer, kReadBufferBytes);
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

void EpollTuntap::closeDevice() {
    removeHandle(descriptor_);
    close(descriptor_);
    descriptor_ = -1;
}
