// Filter rule lines and messages through the library's flat interface. Lines beginning with '>'
// are messages for every chain named so far, the others rule lines; selectors and patterns come
// from the lines too.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "trackfilter/hbq_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<std::string> chains{"", "gps"};
    uint32_t odometer = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '>') {
            for (const std::string& chain : chains)
                hbq_filter(line.data() + 1, static_cast<int>(line.size() - 1), chain.c_str());
            hbq_odoset(odometer += static_cast<uint32_t>(line.size()) * 40503u, 0);
            continue;
        }
        hbq_config(line.c_str());
        chains.push_back(line.substr(0, line.find_first_of(";:")));
        hbq_reset(chains.back().c_str(), line.c_str());
        hbq_modify(chains.back().c_str(), line.c_str(), 1, 1);
        hbq_profile(chains.back().c_str(), static_cast<int>(line.size() % 3));
    }
    hbq_getrules("", -1);
    // The current-profile map keeps every chain ever named, across inputs: walked now and then.
    if (size % 64 == 0) {
        hbq_getprofiles();
        hbq_dump();
    }
    hbq_clear();
    return 0;
}
