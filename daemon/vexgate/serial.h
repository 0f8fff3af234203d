// A vehicle-interface source on a serial port: opens and configures the port, reads it through
// the event loop, and reopens it after a pause when the device goes away.
#pragma once

#include <cstdint>
#include <string>

#include "faultepisode.h"
#include "observer.h"
#include "socket.h"

namespace vxg {

class serial : public subject, public observer, public socket {
  public:
    static constexpr int32_t kDefaultRate = 9600;
    // Pause between attempts to reopen a port that reported end of file or an error.
    static constexpr int kReopenDelaySeconds = 2;

    ~serial() override;

    void set_port(const std::string& path, int32_t baud);
    // Throws std::runtime_error when the port cannot be opened or configured.
    void open() override;
    // Leaves the event loop, then closes.
    void close() override;
    // False when the port is closed or took nothing.
    bool send(const std::string& text);

    // Begins the periodic requests.
    virtual void start() = 0;
    // Sends one probe request.
    virtual void request() = 0;

    const std::string& port() const { return device_; }

  protected:
    void on_lost() override;

  private:
    void reopen(void*);

    std::string device_;
    int32_t rate_ = kDefaultRate;
    int reopen_timer_ = -1;
    fault_episode reopen_failed_;
};

}  // namespace vxg
