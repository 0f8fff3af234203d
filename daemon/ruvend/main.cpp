// ruvend: the battery backup daemon.
#include <syslog.h>

#include <exception>

#include "framework/kmr_pid.h"
#include "ruvend/bbu_config.h"
#include "ruvend/bbu_control.h"

int main(int argc, char** argv) {
    bbu_config& config = *bbu_config::instance();
    const int status = config.read_options(argc, argv);
    if (status >= 0)
        return status;
    openlog(nullptr, LOG_PID, LOG_SYSLOG);
    // Has to come before bbu_control is built: its lock file records getpid(), which must be the
    // process that goes on running.
    if (config.background)
        kmr_pid::daemonize();
    try {
        // Leaving this block, normally or by an exception, destroys control and so releases the
        // lock file.
        bbu_control control;
        syslog(LOG_NOTICE, "Started\n");
        control.run();
        syslog(LOG_NOTICE, "Terminated\n");
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "%s", e.what());
        return 1;
    }
    return 0;
}
