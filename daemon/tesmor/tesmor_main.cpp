#include "tesmor/tesmor_main.h"

#include <syslog.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "framework/kmr_daemon.h"
#include "tesmor/gprmc.h"
#include "tesmor/pidfile.h"
#include "tesmor/tcp_connection.h"
#include "tesmor/tesmor_config.h"

namespace {

// Everything the daemon builds; members are destroyed in reverse order, connections last but one.
struct daemon_objects {
    std::vector<std::unique_ptr<tcp_connection>> connections;
    std::unique_ptr<gprmc> listener;
};

void build(daemon_objects& objects, tesmor_config& config) {
    objects.listener = std::make_unique<gprmc>(config.listen_host, config.listen_port);
    objects.listener->open_listener();
    for (const auto& [host, port] : config.targets)
        objects.connections.push_back(
            std::make_unique<tcp_connection>(host, port, config.source_host, config.source_port));
    for (const auto& [host, port] : config.alarm_targets)
        objects.connections.push_back(
            std::make_unique<tcp_connection>(host, port, config.source_host, config.source_port));
}

}  // namespace

int tesmor_main(int argc, char** argv) {
    tesmor_config& config = *tesmor_config::instance();
    if (config.read_command_line(argc, argv) == tesmor_config::command::exit)
        return 0;
    if (config.dump_flag) {
        if (!config.load_file()) {
            std::fprintf(stderr, "Cannot read configuration file '%s'\n",
                         config.config_path.c_str());
            return 1;
        }
        std::fputs(config.dump().c_str(), stdout);
        return 0;
    }

    pidfile pid(config.own_name);
    const int other = pid.claim();
    if (other > 0) {
        syslog(LOG_INFO, "TESMOR daemon already running with pid %d\n", other);
        return 0;
    }
    if (other < 0)
        return 1;
    if (!config.load_file()) {
        syslog(LOG_ERR, "TESMOR cannot read configuration file '%s'", config.config_path.c_str());
        return 1;
    }

    daemon_objects objects;
    try {
        build(objects, config);
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "TESMOR start-up failed: %s", e.what());
        return 1;
    }
    syslog(LOG_INFO, "TESMOR starting eventloop");
    kmr()->eventloop(false);
    syslog(LOG_INFO, "TESMOR daemon terminating");
    return 0;
}
