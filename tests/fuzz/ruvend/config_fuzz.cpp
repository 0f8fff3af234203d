// The battery daemon's [power] and [switch] keys over arbitrary configuration files: every value
// that is taken must lie in its range, and the potentiometer values computed from them must not
// overflow or divide by zero. Command groups are disarmed, and syslog sends nothing.
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ruvend/bbu_config.h"
#include "ruvend/iio_pot.h"

namespace {

bool valid_governor(const std::string& name) {
    for (const char* g : {"performance", "powersave", "ondemand", "conservative", "userspace"})
        if (name == g)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setlogmask(LOG_MASK(LOG_EMERG));
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t at; (at = text.find("run:")) != std::string::npos;)
        text[at + 2] = 'x';
    const int file = memfd_create("ruvend-config-fuzz", 0);
    if (file < 0 || write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        if (file >= 0)
            close(file);
        return 0;
    }
    bbu_config& config = *bbu_config::instance();
    config.config_path = "/proc/self/fd/" + std::to_string(file);
    config.load();
    close(file);

    if (config.bbu_voltage < 12000 || config.bbu_voltage > 24000 ||
        config.bbu_regulation_voltage < 3600 || config.bbu_regulation_voltage > 4200 ||
        config.bbu_voltage_scale < 51 || config.bbu_voltage_scale > 100 ||
        config.bbu_detection_hysteresis < 0 || config.bbu_detection_hysteresis > 49 ||
        !valid_governor(config.governor) || !valid_governor(config.bbu_governor))
        abort();
    const auto volts = config.bbu_voltage;
    const auto scale = static_cast<unsigned>(config.bbu_voltage_scale);
    const auto hysteresis = static_cast<unsigned>(config.bbu_detection_hysteresis);
    pot_values(volts);
    pot_values((scale + hysteresis) * volts / 100);
    pot_values(scale * volts / 100);
    return 0;
}
