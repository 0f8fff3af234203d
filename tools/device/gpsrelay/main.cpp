// gpsrelay: sends GPS positions to the GPRS gateway.
#include <arpa/inet.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gpsrelay.h"

namespace {

constexpr const char* kDefaultSource = "/var/gps/gprmc.fifo";

void usage(const char* program) {
    // The program name fills the only placeholder, so the help text must hold exactly one %s.
    printf(
        "Usage: %s [-d target] [-p port] [-t tel] [-u user] [-s pw] [-i int] [-f file]\n"
        "\ttarget:\tip address of GPRS gateway\n"
        "\tport:\ttcp port on GPRS gateway to connect to\n"
        "\ttel:\ttelephone number to use for login\n"
        "\tuser:\tuser name to use for login\n"
        "\tpw:\tpassword to use for login\n"
        "\tint:\tinterval to send data from file\n"
        "\tfile:\tgps data soure file\n",
        program);
}

// A port of 1 to 65535, else `fallback`.
uint16_t port_or(const char* text, uint16_t fallback) {
    // strtol stops at the first character that is not part of a number, so `end` must reach the
    // terminator: "80x" gives the fallback. An overflowing number comes back as LONG_MAX or
    // LONG_MIN and fails the range test.
    char* end = nullptr;
    const long port = strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && port >= 1 && port <= 65535 ? static_cast<uint16_t>(port)
                                                                       : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each finished line appear at once, also when standard output is a pipe
    // or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The defaults go in first and the options overwrite them one by one. The gateway address is
    // left out here because it is filled in from text after the option loop.
    GpsRelaySettings settings{.port = GPSRELAY_DEFAULT_PORT,
                              .telephone = GPSRELAY_DEFAULT_TELEPHONE,
                              .user = GPSRELAY_DEFAULT_USER,
                              .password = GPSRELAY_DEFAULT_PASSWORD,
                              .source = kDefaultSource};
    std::string gateway = GPSRELAY_DEFAULT_GATEWAY;
    int option = 0;
    while ((option = getopt(argc, argv, "hd:p:t:u:s:i:f::")) != -1) {
        switch (option) {
            case 'd':
                gateway = optarg;
                break;
            case 'p':
                // The current port is the fallback, so "-p 70000" leaves the port as it was and
                // reports nothing.
                settings.port = port_or(optarg, settings.port);
                break;
            case 't':
                settings.telephone = optarg;
                break;
            case 'u':
                settings.user = optarg;
                break;
            case 's':
                settings.password = optarg;
                break;
            case 'i':
                settings.interval = atoi(optarg);
                break;
            case 'f':
                // The double colon after f makes its argument optional: getopt leaves optarg null
                // when no text is attached to the option, and the source then stays as it is.
                if (optarg != nullptr)
                    settings.source = optarg;
                break;
            case 'h':
                usage(argv[0]);
                return EXIT_SUCCESS;
            default:
                usage(argv[0]);
                return EXIT_FAILURE;
        }
    }
    // Checked after the loop, so the last -d counts and the built-in default passes the same test.
    // inet_pton takes dotted decimal only and looks up no host names; the address is stored in
    // network byte order.
    if (inet_pton(AF_INET, gateway.c_str(), &settings.gateway) != 1) {
        fprintf(stderr, "Not a numeric IPv4 gateway address: %s\n", gateway.c_str());
        return EXIT_FAILURE;
    }
    GpsRelay relay(settings);
    return relay.run();
}
