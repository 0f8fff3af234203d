/*
 * Takes the daemon from its command line to the event loop and back out. Options come first, then
 * the pid claim, then the configuration file, and only then are connections and protocol objects
 * built. Each configured target gets a connection of its own with one protocol object on it, and
 * the single listener passes its feed to all of these as observers. Errors end with 1, while
 * finding another instance at work ends with 0.
 */
#include "tesmor/tesmor_main.h"

#include <syslog.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "framework/kmr_daemon.h"
#include "tesmor/brimo.h"
#include "tesmor/gprmc.h"
#include "tesmor/pidfile.h"
#include "tesmor/tcp_connection.h"
#include "tesmor/tesmor_config.h"
#include "tesmor/vask.h"

namespace {

// Everything the daemon builds, destroyed in reverse order: the feed first, so that no feed peer
// reaches a protocol object that is gone, then the protocols, then their connections.
struct daemon_objects {
    std::vector<std::unique_ptr<tcp_connection>> connections;
    std::vector<std::unique_ptr<brimo>> position_servers;
    std::vector<std::unique_ptr<vask>> alarm_receivers;
    std::unique_ptr<gprmc> listener;
};

// The reference outlives later growth of the vector, because the vector holds pointers and the
// connection itself never moves.
tcp_connection& add_connection(daemon_objects& objects, const tesmor_config& config,
                               const std::string& host, uint16_t port) {
    objects.connections.push_back(
        std::make_unique<tcp_connection>(host, port, config.source_host, config.source_port));
    return *objects.connections.back();
}

void build(daemon_objects& objects, tesmor_config& config) {
    objects.listener = std::make_unique<gprmc>(config.listen_host, config.listen_port);
    objects.listener->open_listener();
    for (const auto& [host, port] : config.targets) {
        objects.position_servers.push_back(
            std::make_unique<brimo>(&add_connection(objects, config, host, port)));
        objects.listener->add_observer(objects.position_servers.back().get());
        objects.position_servers.back()->start(config.ident);
    }
    for (const auto& [host, port] : config.alarm_targets) {
        objects.alarm_receivers.push_back(
            std::make_unique<vask>(&add_connection(objects, config, host, port)));
        objects.listener->add_observer(objects.alarm_receivers.back().get());
    }
}

}  // namespace

int tesmor_main(int argc, char** argv) {
    tesmor_config& config = *tesmor_config::instance();
    switch (config.read_command_line(argc, argv)) {
        case tesmor_config::command::exit:
            return 0;
        case tesmor_config::command::fail:
            return 1;
        case tesmor_config::command::run:
            break;
    }
    // Handled ahead of the pid claim, so the settings can be printed while another instance is
    // running. Errors go to stderr here, not to syslog.
    if (config.dump_flag) {
        if (!config.load_file()) {
            std::fprintf(stderr, "Cannot read configuration file '%s'\n",
                         config.config_path.c_str());
            return 1;
        }
        std::fputs(config.dump().c_str(), stdout);
        return 0;
    }

    // Declared ahead of the daemon objects, so it is destroyed after them on the way out.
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

    // Stands outside the try block: when build() throws halfway, whatever was already built is
    // destroyed on return.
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
