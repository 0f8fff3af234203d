/*
 * Turns kernel netlink notices about IPv4 routes into routemsg publications for the attached
 * observers. The constructor opens and binds the socket and registers on_readable() with the event
 * loop. On readiness, on_readable() reads once, lets route_change() classify the bytes and
 * publishes unless an event already went out in the same second.
 */
#include "tesmor/route_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "framework/kmr_daemon.h"
#include "tesmor/message.h"

route_monitor* route_monitor::inst_ = nullptr;
destroyer<route_monitor> route_monitor::d_;

route_monitor* route_monitor::instance() {
    if (inst_ == nullptr) {
        // A throwing constructor leaves inst_ null, so a later call tries again.
        inst_ = new route_monitor;
        d_.set(inst_);
    }
    return inst_;
}

route_monitor::route_monitor() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0)
        throw std::runtime_error("socket");
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;
    // bind() joins this multicast group; without it the kernel would send no route notices here.
    addr.nl_groups = RTMGRP_IPV4_ROUTE;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
        throw std::runtime_error("bind to netlink socket");
    }
    if (kmr()->fd.add_fd(fd_, KMRF<route_monitor, &route_monitor::on_readable>, nullptr, this) != 0)
        syslog(LOG_ERR, "Route monitor: cannot watch netlink descriptor %d", fd_);
}

// Runs at process exit, when the event loop may be gone already: the descriptor is only closed.
route_monitor::~route_monitor() {
    if (fd_ > 0)
        close(fd_);
}

int route_monitor::route_change(const unsigned char* data, size_t size) {
    nlmsghdr header;
    rtmsg route;
    if (size < NLMSG_LENGTH(sizeof route))
        return 0;
    // Copies instead of casting, because the byte buffer need not be aligned for the header
    // structs.
    std::memcpy(&header, data, sizeof header);
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof route))
        return 0;
    if (header.nlmsg_type != kNewRoute && header.nlmsg_type != kDelRoute)
        return 0;
    std::memcpy(&route, data + NLMSG_HDRLEN, sizeof route);
    return route.rtm_type == RTN_UNICAST ? header.nlmsg_type : 0;
}

void route_monitor::on_readable(int, void*) {
    unsigned char buf[kReadBytes];
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0)
        return;
    const int type = route_change(buf, static_cast<size_t>(n));
    if (type == 0)
        return;
    timeval now;
    gettimeofday(&now, nullptr);
    // After an event at 100.9 s, one at 100.95 s is dropped and one at 101.0 s is published.
    if (now.tv_sec <= last_event_.tv_sec)
        return;
    last_event_ = now;
    routemsg msg;
    msg.set_text(type == kNewRoute ? "ROUTE ADDED" : "ROUTE REMOVED");
    publish(&msg);
}
