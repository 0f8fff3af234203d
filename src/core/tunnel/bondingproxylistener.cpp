#include "tunnel/bondingproxylistener.h"

#include <netinet/in.h>
#include <unistd.h>

// After the C library's header, whose definitions it then leaves alone.
#include <linux/netfilter_ipv4.h>

#include "base/log.h"
#include "tunnel/bondingproxyclientflow.h"
#include "tunnel/bondingtunnel.h"

// The flows are taken in turn over the proxy flow count the server agreed to, so that every
// connection finds a flow.
void BondingProxyListener::onAccept(int descriptor, const sockaddr* address,
                                    socklen_t addressLength, bool ipv6) {
    (void)address;
    (void)addressLength;
    (void)ipv6;
    const auto& flows = tunnel_->proxyClientFlows();
    BondingProxyClientFlow* flow = nullptr;
    if (!flows.empty()) {
        tunnel_->proxyListenerPosition = (tunnel_->proxyListenerPosition + 1) % flows.size();
        flow = flows[tunnel_->proxyListenerPosition];
    }
    if (flow == nullptr) {
        LOG(logging::kInfo, "Attempted to create proxy connection, but proxy is disabled");
        ::close(descriptor);
        return;
    }
    sockaddr_in destination{};
    socklen_t length = sizeof destination;
    if (getsockopt(descriptor, SOL_IP, SO_ORIGINAL_DST, &destination, &length) != 0) {
        LOG(logging::kError,
            "Could not create proxy session, could not obtain destination address");
        ::close(descriptor);
        return;
    }
    destination.sin_family = AF_INET;
    if (!flow->openLocalSession(thread(), descriptor, destination)) {
        // A full flow has said so once for the whole episode.
        if (flow->freeIndexes() > 0)
            LOG(logging::kError, "Could not create proxy session");
        ::close(descriptor);
    }
}
