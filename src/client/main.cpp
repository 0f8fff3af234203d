// meroclient: the multi-link bonding client. Start-up order: command line, supervisor and pid
// file, main thread object, command file, main loop until a stop signal or "shutdown".
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "base/utilities.h"
#include "mainclientthread.h"
#include "process/commandfile.h"
#include "process/commandline.h"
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

}  // namespace

int main(int argc, char** argv) {
    configurationPath = default_configuration_path();
    if (const int result = parse_command_line(argc, argv); result != kStartupGoOn)
        return result - 1;
    if (const int result = run_supervisor(kPidFilePath); result != kStartupGoOn)
        return result - 1;
    logging::set_thread_name(kMainThreadName);

    MainClientThread mainThread;
    if (!load_config_file(mainThread, configurationPath))
        return EXIT_FAILURE;
    if (!mainThread.run()) {
        // A crash, not an orderly stop: end by a signal so that a supervisor restarts us.
        LOG(logging::kError, "Main loop ended by an exception");
        std::abort();
    }
    return EXIT_SUCCESS;
}
