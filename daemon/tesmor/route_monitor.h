// Listens to the kernel's IPv4 route changes and tells the server connections, at most once per
// second of the clock.
#pragma once

#include <sys/time.h>

#include <cstddef>

#include "framework/destroyer.h"
#include "tesmor/observer.h"

class route_monitor : public subject {
  public:
    static constexpr size_t kReadBytes = 200;
    static constexpr int kNewRoute = 24;  // RTM_NEWROUTE
    static constexpr int kDelRoute = 25;  // RTM_DELROUTE

    // Created on the first call; throws std::runtime_error when the netlink socket fails.
    static route_monitor* instance();
    void on_readable(int fd, void*);
    // The publication type for a netlink read of these bytes, or 0 when it is not a unicast
    // route change.
    static int route_change(const unsigned char* data, size_t size);

  private:
    friend class destroyer<route_monitor>;
    route_monitor();
    ~route_monitor();

    int fd_ = -1;
    timeval last_event_{};

    static route_monitor* inst_;
    static destroyer<route_monitor> d_;
};
