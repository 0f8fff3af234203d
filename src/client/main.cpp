// meroclient: the multi-link bonding client. Start-up order: command line, supervisor and pid
// file, main thread object, command file, the tunnel's user configuration, the start-up pass of
// the host-name lookup, all within the start-up limit; then the main loop until a stop signal or
// "shutdown".
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "base/utilities.h"
#include "mainclientthread.h"
#include "process/commandfile.h"
#include "process/commandline.h"
#include "process/startuplimit.h"
#include "process/supervisor.h"

namespace {

constexpr const char* kConfigurationName = "meroclient.json";
constexpr const char* kSystemConfigurationPath = "/etc/meroclient.json";
constexpr const char* kPidFilePath = "/var/run/meroclient.pid";
constexpr const char* kMainThreadName = "Main Thread";

std::string default_configuration_path() {
    const std::string besideExecutable = executable_directory() + kConfigurationName;
    return file_exists(besideExecutable) ? besideExecutable : kSystemConfigurationPath;
}

// A broken file leaves the tunnel as the command file configured it.
void read_user_configuration(BondingClientTunnel& tunnel) {
    if (tunnel.userConfigurationPath.empty())
        return;
    LOG(logging::kInfo, "Reading tunnel user configuration at {}", tunnel.userConfigurationPath);
    StartUpLimit::step("reading the tunnel user configuration " + tunnel.userConfigurationPath);
    if (!tunnel.readUserConfiguration())
        LOG(logging::kWarning, "Could not apply the tunnel user configuration at {}",
            tunnel.userConfigurationPath);
}

}  // namespace

int main(int argc, char** argv) {
    configurationPath = default_configuration_path();
    if (const int result = parse_command_line(argc, argv); result != kStartupGoOn)
        return result - 1;
    if (const int result = run_supervisor(kPidFilePath); result != kStartupGoOn)
        return result - 1;
    logging::set_thread_name(kMainThreadName);
    // After the supervisor's forks, whose children would not inherit its thread.
    StartUpLimit startUpLimit{std::chrono::seconds(startUpLimitSeconds)};

    StartUpLimit::step("building the main thread");
    MainClientThread mainThread;
    BondingClientTunnel* tunnel = mainThread.tunnel();
    if (tunnel == nullptr) {
        LOG(logging::kError, "Cannot run without a TLS context");
        return EXIT_FAILURE;
    }
    if (!load_config_file(mainThread, configurationPath))
        return EXIT_FAILURE;
    read_user_configuration(*tunnel);
    mainThread.publishWebKeys();
    if (mainThread.lookupThread()->state() == LookupThread::NotStarted)
        mainThread.lookupThread()->applyResults();
    startUpLimit.finish();
    if (!mainThread.run()) {
        // A crash, not an orderly stop: end by a signal so that a supervisor restarts us.
        LOG(logging::kError, "Main loop ended by an exception");
        std::abort();
    }
    return EXIT_SUCCESS;
}
