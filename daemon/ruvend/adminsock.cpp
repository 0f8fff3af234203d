/*
 * Maps socket commands to calls on a bbu_control that it does not own and that must outlive it.
 */
#include "ruvend/adminsock.h"

#include <syslog.h>
#include <unistd.h>

#include "ruvend/bbu_control.h"

adminsock::adminsock(bbu_control* control, const std::string& path) : control_(control) {
    register_cmd([this](void* info) { get_state(info); }, "get_state", "get_state",
                 "Get current BBU state");
    register_cmd([this](void* info) { disable(info); }, "disable", "disable", "Disable BBU");
    register_cmd([this](void* info) { enable(info); }, "enable", "enable", "Enable BBU");
    // The commands are registered before the socket is set up, so they are known when the first
    // client connects.
    setup(path);
}

void adminsock::get_state(void* info) {
    const std::string reply = "BBU state: " + control_->state_text();
    if (write(static_cast<admin_info*>(info)->fd, reply.data(), reply.size()) < 0)
        syslog(LOG_ERR, "Failed to write BBU state on socket: %m");
}

void adminsock::disable(void*) {
    // Buffered file data is flushed before the battery unit is disabled.
    sync();
    control_->set_enabled(false);
}

void adminsock::enable(void*) {
    control_->set_enabled(true);
}
