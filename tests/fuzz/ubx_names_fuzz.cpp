// The UBX message-name table file, then every line of the input as a rule pattern and as a
// frame to recognise.
#include <cstdint>
#include <sstream>
#include <string>

#include "trackfilter/hbq_ubx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    hbq_ubx names;
    std::istringstream in(text);
    names.load(in);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::string bytes = names.ubx_to_str(line);
        const size_t dash = line.find('-');
        names.is_ubx(bytes, line.substr(0, dash),
                     dash == std::string::npos ? "" : line.substr(dash + 1));
        names.get_id(line, line);
    }
    return 0;
}
