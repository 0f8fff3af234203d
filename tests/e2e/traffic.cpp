/*
 * Generates kernel traffic and measures what arrives: an echo count read from the system's ping
 * command, one TCP stream hashed at both ends, and numbered UDP flows checked for order. The TCP
 * and UDP runs start their receiver on a separate thread, wait on an atomic flag until its socket
 * is set up, then send. Each receiver writes into the caller's result through references, so it
 * has to be joined before that result is read. The end of sending is signalled by closing the
 * stream for TCP and by a second flag for UDP.
 */
#include "traffic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace {

constexpr size_t kChunk = 65536;
constexpr int kIdleMs = 10000;  // a stream that stays silent this long has failed
constexpr auto kUdpGap = std::chrono::milliseconds(10);

// Runs `work` on a thread of its own inside the namespace and waits for it.
std::thread in_namespace(const std::string& path, std::function<void()> work) {
    // Returns at once with a running thread that the caller must join, so the path and the work
    // are captured by value. setns moves the calling thread alone, which leaves the rest of the
    // test in its own namespace.
    return std::thread([path, work = std::move(work)] {
        if (!path.empty()) {
            const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
                return;
            // Membership of the namespace does not depend on this descriptor once setns has
            // succeeded.
            close(ns);
        }
        work();
    });
}

sockaddr_in address_of(const std::string& host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
}

class Sha256 {
  public:
    Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    void add(const uint8_t* data, size_t length) { EVP_DigestUpdate(context_, data, length); }
    // Finalizes the context, so it is called once, after the last add. The 32 bytes of SHA-256
    // become 64 characters, 0x0a giving "0a"; with nothing added the result is the hash of empty
    // input, not an empty string.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        std::string text;
        char two[3];
        for (unsigned i = 0; i < length; ++i) {
            std::snprintf(two, sizeof two, "%02x", digest[i]);
            text += two;
        }
        return text;
    }

  private:
    EVP_MD_CTX* context_;
};

bool wait_readable(int fd) {
    // A closed or failed connection also makes poll return 1, and the following recv then reports
    // it. Timeout (0) and error (-1) both count as not readable.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kIdleMs) == 1;
}

}  // namespace

int ping(const std::string& address, int count) {
    const std::string command =
        "ping -q -n -c " + std::to_string(count) + " -i 0.01 -W 2 " + address + " 2>&1";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr)
        return -1;
    // Stays -1 when no summary line is found, which keeps a ping that could not run apart from one
    // that lost every reply (0).
    int received = -1;
    std::string said;
    char line[512];
    while (fgets(line, sizeof line, out) != nullptr) {
        said += line;
        int sent = 0, got = 0;
        // Both numbers must match: "100 packets transmitted, 98 received" gives 2 conversions and
        // got = 98, while other lines leave the result alone.
        if (std::sscanf(line, "%d packets transmitted, %d received", &sent, &got) == 2)
            received = got;
    }
    pclose(out);
    // Lost replies and errors read alike in the count: the summary tells them apart.
    if (received != count)
        std::fprintf(stderr, "%s", said.c_str());
    return received;
}

TransferResult tcp_transfer(uint64_t bytes, const std::string& receiverNamespace,
                            const std::string& address, uint16_t port,
                            std::atomic<uint64_t>& received) {
    TransferResult result;
    std::atomic<bool> listening{false};
    std::thread receiver = in_namespace(receiverNamespace, [&] {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = address_of(address, port);
        const int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener, 1) != 0) {
            close(listener);
            // Set on failure too, otherwise the sending side would wait for the flag forever.
            // receivedHash then stays empty and cannot equal a sentHash.
            listening = true;
            return;
        }
        listening = true;
        const int fd = wait_readable(listener) ? accept(listener, nullptr, nullptr) : -1;
        close(listener);
        Sha256 hash;
        std::vector<uint8_t> buffer(kChunk);
        // Ends at the sender's close, on an error or after kIdleMs of silence. The hash covers
        // whatever came until then, so a truncated stream shows up in both the count and the hash.
        while (fd >= 0 && wait_readable(fd)) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            hash.add(buffer.data(), size_t(n));
            received += uint64_t(n);
        }
        if (fd >= 0)
            close(fd);
        result.receivedHash = hash.hex();
    });
    while (!listening)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address_of(address, port);
    Sha256 hash;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        // Seeding with the length makes the data repeatable: two transfers of the same size send
        // identical bytes.
        std::mt19937_64 random(bytes);
        std::vector<uint8_t> chunk(kChunk);
        for (uint64_t sent = 0; sent < bytes;) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                const uint64_t word = random();
                for (size_t k = 0; k < 8; ++k)
                    chunk[i + k] = uint8_t(word >> (8 * k));
            }
            // The last chunk is cut to what remains: 100000 bytes go out as 65536 and then 34464.
            const size_t size = size_t(std::min<uint64_t>(chunk.size(), bytes - sent));
            // Hashed before sending, so a chunk that fails half-way is still in sentHash and the
            // two hashes differ.
            hash.add(chunk.data(), size);
            size_t done = 0;
            while (done < size) {
                // MSG_NOSIGNAL turns a broken connection into an error return; without it SIGPIPE
                // would end the test process. send may also take part of the chunk, hence the
                // inner loop.
                const ssize_t n = send(fd, chunk.data() + done, size - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += size_t(n);
            }
            if (done < size)
                break;
            sent += size;
        }
    }
    // Closing ends the stream, which lets the receiver leave its loop without waiting out the idle
    // limit.
    close(fd);
    result.sentHash = hash.hex();
    receiver.join();
    result.received = received;
    return result;
}

OrderResult udp_order(const std::string& senderNamespace, const std::string& receiverNamespace,
                      const std::string& address, uint16_t port, int flows, int perFlow) {
    OrderResult result;
    std::atomic<bool> ready{false};
    std::atomic<bool> sent{false};
    std::thread receiver = in_namespace(receiverNamespace, [&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = address_of(address, port);
        bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ready = true;
        // Keyed by source port, which identifies the flow; it stays in network byte order because
        // it is only used as a key.
        std::map<uint16_t, uint32_t> highest;
        uint32_t number = 0;
        sockaddr_in from{};
        pollfd p{fd, POLLIN, 0};
        // Until a second of silence after the last datagram was sent.
        while (poll(&p, 1, 1000) == 1 || !sent) {
            socklen_t size = sizeof from;
            // MSG_DONTWAIT matters when poll timed out but sending goes on: a blocking call here
            // would no longer notice `sent`.
            if (recvfrom(fd, &number, sizeof number, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &size) != sizeof number)
                continue;
            ++result.received;
            // For arrivals 0, 2, 1, 3 in one flow, 1 is below the highest value 2 and counts once;
            // the highest stays 2 and 3 then raises it. A duplicate of the highest is received but
            // not out of order.
            auto [at, first] = highest.try_emplace(from.sin_port, number);
            if (!first && number < at->second)
                ++result.outOfOrder;
            else
                at->second = number;
        }
        close(fd);
    });
    while (!ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread sender = in_namespace(senderNamespace, [&] {
        std::vector<int> sockets;
        // The sockets are open together and unbound, so the kernel gives each its own source port
        // on its first send.
        for (int f = 0; f < flows; ++f)
            sockets.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = address_of(address, port);
        for (uint32_t n = 0; n < uint32_t(perFlow); ++n) {
            // One number goes out on every flow before the pause, so 300 per flow means 300
            // pauses, about 3 seconds, whatever the number of flows.
            for (int fd : sockets)
                sendto(fd, &n, sizeof n, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
            std::this_thread::sleep_for(kUdpGap);
        }
        for (int fd : sockets)
            close(fd);
    });
    sender.join();
    sent = true;
    receiver.join();
    return result;
}

}  // namespace e2e
