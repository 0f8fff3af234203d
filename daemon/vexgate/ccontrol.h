// Forwards selected attributes as "gptxt" text commands to the GPIO admin service, each at most
// once per its configured interval, and reconnects after the service went away.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "faultepisode.h"
#include "observer.h"
#include "socket.h"

namespace vxg {

class ccontrol : public observer, public socket {
  public:
    static constexpr const char* kAdminSocketPath = "/var/spool/gpio_admin.sock";
    static constexpr int kTickSeconds = 1;
    static constexpr int kReconnectDelaySeconds = 2;
    static constexpr unsigned kCommandPauseMicroseconds = 500;

    ccontrol(const std::string& name, const std::string& format);
    ~ccontrol() override;

    void update(message* msg) override;
    // Throws std::runtime_error when the service cannot be reached.
    void open() override;
    void close() override;
    // The service has nothing to say; whatever it sends is dropped.
    void on_data() override { input.clear(); }
    void tick(void*);

    // The command for one attribute: the format with "%attr" and "%value" filled in.
    std::string command(const std::string& attribute, const std::string& value) const;
    // The configured interval of an attribute, -1 when it is not forwarded.
    static int32_t interval_of(const std::string& attribute);

  protected:
    void on_lost() override;

  private:
    struct entry {
        int32_t last_sent = 0;
        std::string value;
    };

    void send_command(const std::string& text);
    void reconnect(int32_t now);

    std::string name_;
    std::string format_;
    std::map<std::string, entry> latest_;
    int timer_ = -1;
    int32_t reconnect_at_ = 0;
    fault_episode not_reading_;
    fault_episode unreachable_;
};

// Whole seconds of system uptime.
int32_t uptime_seconds();

}  // namespace vxg
