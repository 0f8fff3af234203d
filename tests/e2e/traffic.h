// Traffic through the tunnel made by the kernel's own stacks: ping, one TCP stream checked by
// SHA-256, UDP datagrams numbered per flow. Each end runs on a thread inside the network
// namespace it is given ("" for the test's own).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace e2e {

// Echo replies received of `count` requests sent 10 ms apart.
int ping(const std::string& address, int count);

struct TransferResult {
    std::string sentHash;
    std::string receivedHash;
    uint64_t received = 0;
};

// `bytes` of pseudo-random data from the test's namespace to a listener at address:port inside
// `receiverNamespace`; `received` follows the progress while it runs.
TransferResult tcp_transfer(uint64_t bytes, const std::string& receiverNamespace,
                            const std::string& address, uint16_t port,
                            std::atomic<uint64_t>& received);

struct OrderResult {
    uint64_t received = 0;
    uint64_t outOfOrder = 0;  // datagrams numbered below one of their flow that came earlier
};

// `perFlow` datagrams on each of `flows` source ports from `senderNamespace` to address:port
// inside `receiverNamespace`, paced so that the tunnel's queues never drop.
OrderResult udp_order(const std::string& senderNamespace, const std::string& receiverNamespace,
                      const std::string& address, uint16_t port, int flows, int perFlow);

}  // namespace e2e
