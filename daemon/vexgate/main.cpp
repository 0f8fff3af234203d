// vexgate: reads vehicle attributes from the serial vehicle-interface device or FMS reader and
// passes them on to log files, TCP/UDP receivers, standard output and the GPIO admin service.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ccontrol.h"
#include "copier.h"
#include "detection.h"
#include "filetarget.h"
#include "framework/kmr_daemon.h"
#include "framework/kmr_tools.h"
#include "gatewayconfig.h"
#include "gatewaylock.h"
#include "logger.h"
#include "selvok.h"
#include "squarell.h"

using namespace vxg;

namespace {

// An empty or misspelt type ends up in the exception, which run reports as a failed source setup.
std::unique_ptr<serial> make_source(const std::string& type) {
    if (type == "selvok")
        return std::make_unique<selvok>();
    if (type == "squarell")
        return std::make_unique<squarell>();
    throw std::runtime_error("No source specified: " + type);
}

// "/usr/sbin/vexgate" becomes "vexgate". The lock builds its file name from this and compares it
// with the same part of another process's command line, so both must be cut alike.
std::string base_name(const char* argv0) {
    const std::string path = argv0 != nullptr ? argv0 : "vexgate";
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr int kDetectionPauseSeconds = 10;
// How long -P waits for a TCP receiver to take the test frame.
constexpr std::chrono::milliseconds kDrainTime{2000};

// "unknown" is also what an attempt without a result returns, so storing that in source_type keeps
// the loop in detect going.
bool undecided(const std::string& type) {
    return type == "auto" || type == "unknown";
}

// Runs detection attempts until one names the type. A port that opened once and is gone later is
// waited for; one that never opens is a set-up error (thrown).
void detect(gateway_config& config) {
    fault_episode port_missing;
    for (bool first = true; undecided(config.source_type); first = false) {
        if (!first)
            pause_in_loop(kDetectionPauseSeconds);
        // A new object for each attempt starts with the result "unknown", and its destructor
        // closes the pseudo terminals before the next pause.
        detection d;
        try {
            config.source_type = detect_source(d, config.device, config.rate, first);
            port_missing.clear();
        } catch (const std::exception& e) {
            // Rethrown only in the first round. Later the type is still undecided, so the loop
            // pauses and tries again, and port_missing limits the message to one per outage.
            if (first)
                throw;
            if (port_missing.occur())
                std::printf("Detection on %s: %s, trying again every %d s\n", config.device.c_str(),
                            e.what(), kDetectionPauseSeconds);
        }
    }
}

// Detection has closed the port by the time it returns, so the chosen source can open the device
// itself. set_port has to come before open, and open before listen.
std::unique_ptr<serial> open_source(gateway_config& config) {
    if (undecided(config.source_type))
        detect(config);
    std::unique_ptr<serial> source = make_source(config.source_type);
    source->set_port(config.device, config.rate);
    source->open();
    source->listen();
    return source;
}

void add_forwarders(const gateway_config& config, serial& source,
                    std::vector<std::unique_ptr<observer>>& outputs) {
    for (const auto& [name, format] : config.formats) {
        auto forwarder = std::make_unique<ccontrol>(name, format);
        // A forwarder that cannot be opened is reported and skipped; the others still run.
        try {
            forwarder->open();
        } catch (const std::exception& e) {
            std::cerr << "NMEA setup failed for " << name << ":" << e.what() << std::endl;
            continue;
        }
        forwarder->observer::attach(&source);
        outputs.push_back(std::move(forwarder));
    }
}

// ADDRESS:PORT; a missing port leaves the copier's default.
std::pair<std::string, int32_t> address_port(const std::string& text) {
    // "HOST:4000" gives HOST and 4000, while "HOST" alone gives port 0, which set_remote ignores,
    // so 13179 stays in force.
    std::vector<std::string> parts;
    kmr_tools::tokenize(text, parts, ":");
    return {parts.empty() ? "" : parts[0], parts.size() == 2 ? decimal(parts[1]) : 0};
}

// outputs owns the copiers, while the copiers list holds plain pointers for the drain in run and
// is valid only as long as outputs keeps them.
void add_copiers(const gateway_config& config, serial& source,
                 std::vector<std::unique_ptr<observer>>& outputs, std::vector<copier*>& copiers) {
    for (const auto& [key, value] : config.copiers) {
        const auto& [remote, protocol] = key;
        auto c = std::make_unique<copier>();
        // Settings are checked before attaching, so a copier with a bad address is destroyed
        // without the source ever having known it.
        try {
            const auto [address, port] = address_port(remote);
            c->set_remote(address, port);
            c->set_protocol(protocol);
            if (!value.second.empty()) {
                const auto [local, local_port] = address_port(value.second);
                c->set_local(local, local_port);
            }
        } catch (const std::exception& e) {
            std::cerr << "Copier setup failed for (" << protocol << "," << remote
                      << "): " << e.what() << std::endl;
            continue;
        }
        c->observer::attach(&source);
        copiers.push_back(c.get());
        outputs.push_back(std::move(c));
    }
}

int run(int argc, char** argv) {
    gateway_config& config = *gateway_config::instance();
    config.program_name = base_name(argv[0]);
    config.read_options(argc, argv);

    // Taken before the configuration is read, so even a dump is refused while another gateway
    // runs. Every return below destroys the lock, which removes the pid file.
    gateway_lock lock(config.program_name);
    const int owner = lock.acquire();
    if (owner > 0) {
        std::cerr << "Lockfile exists (pid = " << owner << "), exiting" << std::endl;
        return 1;
    }
    if (owner < 0) {
        std::cerr << "Cannot write pid file " << lock.path() << std::endl;
        return 1;
    }
    try {
        // A section without "start" set to "yes" is a normal, silent exit with status 0, also when
        // -D or -P was given.
        if (!config.read_file(""))
            return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    if (config.dump_requested) {
        config.dump();
        return 0;
    }

    // Declared before outputs, so it is destroyed after them and the observers never outlive the
    // source they are attached to.
    std::unique_ptr<serial> source;
    try {
        source = open_source(config);
    } catch (const std::exception& e) {
        std::cerr << "Source setup failed: " << e.what() << std::endl;
        return 1;
    }

    // Attach order is notification order: forwarders, copiers, file targets, logger.
    std::vector<std::unique_ptr<observer>> outputs;
    add_forwarders(config, *source, outputs);
    std::vector<copier*> copiers;
    add_copiers(config, *source, outputs, copiers);
    for (const auto& [key, value] : config.targets) {
        outputs.push_back(
            std::make_unique<filetarget>(key.first, key.second, value.first, value.second));
        outputs.back()->attach(source.get());
    }
    if (config.logging) {
        outputs.push_back(std::make_unique<logger>());
        outputs.back()->attach(source.get());
    }

    // The event loop does not run here, so queued TCP data would be lost at exit without the
    // drain. Each copier may wait up to 2 seconds in turn, so three slow receivers can take 6.
    if (config.one_message_requested) {
        inject_test_frame(*source);
        for (copier* c : copiers)
            c->drain(kDrainTime);
        return 0;
    }
    // Started only after every output is attached, so that whatever the source decodes from here
    // on finds all its receivers.
    source->start();
    kmr()->eventloop(false);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Lines reach a pipe or a console as they are written.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Catching here also guarantees that the stack of run is unwound, so the lock removes its pid
    // file after an unexpected exception too.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "vexgate: " << e.what() << std::endl;
        return 1;
    }
}
