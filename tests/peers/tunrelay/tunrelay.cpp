// The least a tunnel does: every packet read from a tun device goes to the peer as one UDP
// datagram, every datagram from the peer is written to the device, one system call each way,
// no headers, no encryption, no state. Run at both ends of a link, it shows what the same packets
// cost the kernel alone: the floor under any tunnel on that rig.
//   tunrelay TUN_NAME LOCAL_ADDRESS:PORT PEER_ADDRESS:PORT
// The device keeps the driver's packet-information prefix, as the tunnel's does; its address is
// the caller's to set. Prints "ready" once both ends are open and runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kBufferBytes = 65536;

int open_tun(const char* name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = IFF_TUN;
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &request) != 0) {
        std::fprintf(stderr, "tunrelay: cannot create tun device %s: %s\n", name,
                     std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

sockaddr_in parse_address(const std::string& text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos ||
        inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "tunrelay: not an IPv4 address and port: %s\n", text.c_str());
        std::exit(2);
    }
    address.sin_port = htons(uint16_t(std::atoi(text.c_str() + colon + 1)));
    return address;
}

int open_socket(const sockaddr_in& local, const sockaddr_in& peer) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        std::fprintf(stderr, "tunrelay: cannot open the UDP socket: %s\n", std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

// Reads one packet from `from` and writes it to `to`; a failed write drops it, as a full queue
// would.
void relay(int from, int to, unsigned char* buffer) {
    const ssize_t n = read(from, buffer, kBufferBytes);
    if (n > 0 && write(to, buffer, size_t(n)) < 0 && errno != ECONNREFUSED && errno != ENOBUFS)
        std::fprintf(stderr, "tunrelay: write of %zd bytes failed: %s\n", n, std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tunrelay TUN_NAME LOCAL_ADDRESS:PORT PEER_ADDRESS:PORT\n");
        return 2;
    }
    const int tun = open_tun(argv[1]);
    const int udp = open_socket(parse_address(argv[2]), parse_address(argv[3]));
    std::printf("ready\n");
    std::fflush(stdout);
    static unsigned char buffer[kBufferBytes];
    pollfd polled[] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}};
    while (poll(polled, 2, -1) >= 0 || errno == EINTR) {
        if ((polled[0].revents & POLLIN) != 0)
            relay(tun, udp, buffer);
        if ((polled[1].revents & POLLIN) != 0)
            relay(udp, tun, buffer);
    }
    std::fprintf(stderr, "tunrelay: poll failed: %s\n", std::strerror(errno));
    return 1;
}
