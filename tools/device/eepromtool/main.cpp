// eepromtool: reads, writes, clears and signs the board's identification EEPROM.
#include <libgen.h>

#include <cstdio>
#include <string>

#include "eepromtool.h"

int main(int argc, char** argv) {
    std::optional<EepromOptions> options = parse_eeprom_options(argc, argv);
    if (!options) {
        std::string program = argv[0];
        print_eeprom_usage(basename(program.data()));
        return kExitUsage;
    }
    EepromTool tool(std::move(*options));
    const int status = tool.run();
    fflush(stdout);
    return status;
}
