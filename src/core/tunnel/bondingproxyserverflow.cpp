/*
 * Serves the end of the proxy where connections go out to their destinations. The constructor
 * takes the output interface and address from the tunnel's environment. For each Open,
 * openSession() settles what already holds the index, checks the destination, and only then
 * creates a session and starts its connection. A null return makes the base flow answer the peer
 * with a Close.
 */
#include "tunnel/bondingproxyserverflow.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "base/log.h"
#include "tunnel/bondingproxyserversession.h"
#include "tunnel/bondingtunnel.h"
#include "tunnel/proxydestination.h"
#include "tunnel/tunnelenvironment.h"

BondingProxyServerFlow::BondingProxyServerFlow(uint16_t index, FlowGroup& group,
                                               BondingTunnel& tunnel, PacketCache& cache,
                                               uint32_t queueLength)
    : BondingProxyFlow(index, group, tunnel, cache, queueLength), thread_(tunnel.eventThread()) {
    const TunnelEnvironment* environment = tunnel.environment;
    if (environment == nullptr)
        return;
    outputInterface_ = environment->outputInterface;
    const std::string& ip = environment->outputIp;
    if (ip.empty())
        return;
    addrinfo hints{};
    addrinfo* list = nullptr;
    // The hints are all zero, so either address family may come back, and only the first result is
    // used. A failure is logged and the flow is still built.
    if (getaddrinfo(ip.c_str(), nullptr, &hints, &list) != 0 || list == nullptr ||
        list->ai_addrlen > sizeof outputAddress_) {
        LOG(logging::kInfo, "Could not resolve output ip {}", ip);
    } else {
        std::memcpy(&outputAddress_, list->ai_addr, list->ai_addrlen);
        outputAddressLength_ = list->ai_addrlen;
    }
    // A result may exist even when its address was too long to keep, so it is freed on both paths.
    if (list != nullptr)
        freeaddrinfo(list);
}

BondingProxySession* BondingProxyServerFlow::openSession(const uint8_t* destination, size_t length,
                                                         uint16_t index) {
    if (index >= kMaxProxySessions)
        return nullptr;
    if (BondingProxySession* existing = sessionAt(index)) {
        // A repeated Open leaves a live session alone; one that is winding down makes room.
        if (!existing->finishing()) {
            LOG(1, "Repeated open for live proxy session {}", index);
            return existing;
        }
        existing->abandon();
    }
    // The loader below gets only a pointer and cannot check the size itself, so a wrong length has
    // to be turned away first.
    if (length != kProxyDestinationBytes) {
        LOG(logging::kError, "Refused proxy session {}: destination of {} bytes, not {}", index,
            length, kProxyDestinationBytes);
        return nullptr;
    }
    const sockaddr_in address = load_proxy_destination(destination);
    const TunnelEnvironment* environment = tunnel().environment;
    // An empty reason means the destination is accepted. Without an environment or its port
    // callback, the check runs with an empty list of own ports.
    const std::string refusal =
        proxy_destination_refusal(address, environment != nullptr && environment->ownServicePorts
                                               ? environment->ownServicePorts()
                                               : std::vector<uint16_t>{});
    if (!refusal.empty()) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        LOG(logging::kWarning, "Refused proxy session {} to {}:{}: {}", index, text,
            ntohs(address.sin_port), refusal);
        return nullptr;
    }
    auto* session = new BondingProxyServerSession(this, index);
    // The session gets its slot only after this succeeds, so a failed attempt leaves the index
    // free for a later Open.
    if (!session->connectTo(address)) {
        session->detach();
        session->deleteLater();
        return nullptr;
    }
    addSession(session, index);
    return session;
}
