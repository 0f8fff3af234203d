// The battery daemon's admin socket: "get_state", "disable" and "enable" beside "help".
#pragma once

#include <string>

#include "framework/kmr_admin.h"

class bbu_control;

class adminsock : public kmr_admin {
  public:
    // A socket that cannot be set up is logged; the daemon runs on without it.
    adminsock(bbu_control* control, const std::string& path);

  private:
    void get_state(void* info);
    void disable(void* info);
    void enable(void* info);

    bbu_control* control_;
};
