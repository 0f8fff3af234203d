// The charger's "registers" line: any text gives one of the six status words.
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ruvend/charger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setlogmask(LOG_MASK(LOG_EMERG));
    const std::string status =
        charger_status_from_line(std::string(reinterpret_cast<const char*>(data), size));
    for (const char* word : {"Ready", "Charging", "Full", "Fault", "Read error", "Parsing error"})
        if (status == word)
            return 0;
    abort();
}
