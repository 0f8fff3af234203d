// fendrelctrl: a console on the GPIO admin service's socket.
#include <unistd.h>

#include "admin_console.h"

namespace {

constexpr char kSocketPath[] = "/var/spool/gpio_admin.sock";
constexpr size_t kReceiveBytes = 100;
constexpr size_t kInputReadBytes = 100;  // 99 characters and the NUL

// The initialiser is positional and both sizes are 100, so exchanging them would compile without
// notice. Keep them in the order in which console_settings declares its members.
const console_settings kSettings = {
    "fendrelctrl",
    kReceiveBytes,
    kInputReadBytes,
    {"show_gpi",
     "gpi",
     "out_on",
     "out_off",
     "hysteresis",
     "gpsversion",
     "gps",
     "assist_file",
     "assist_load",
     "gpsrestart",
     "gpsbaud",
     "nmearate",
     "nmeaquery",
     "odometer",
     "odomsg",
     "profile",
     "rules",
     "rules_debug",
     "filter_reset",
     "gpshealth",
     "ekfstatus",
     "ekfdisable",
     "ekfenable",
     "ekfon",
     "ekfoff",
     "ekfreset",
     "ekfsettings",
     "esfon",
     "esfoff",
     "esfsettings",
     "esfcalibration",
     "esfalg",
     "resetalg",
     "gyro_invert",
     "gyro_revert",
     "direction",
     "gps_save",
     "show_dips",
     "dips",
     "connections",
     "add_connection",
     "gptxt",
     "setpos",
     "atid",
     "roamingon",
     "roamingoff",
     "roamingstatus",
     "gps_queue",
     "ledcheck",
     "fakesms",
     "pic",
     "reload",
     "help",
     "quit"},
};

}  // namespace

int main() {
    // kSettings has static storage duration and so outlives the console, whether the console
    // copies it or refers to it.
    admin_console console(kSettings);
    if (!console.connect(kSocketPath))
        return 1;
    // A terminal on standard input gets the interactive console, while piped or redirected input
    // goes to batch(). The value either one returns becomes the exit status.
    return isatty(STDIN_FILENO) ? console.interactive() : console.batch(nullptr);
}
