// The configuration reader over arbitrary file contents. Command groups are disarmed first, so
// that mutated input never reaches the shell.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "config/libconfig.h"

namespace {

// Each value's length is added to the caller's size_t through the untyped pointer. A length of 2,
// 5 or 8 returns 2 and a length of 3 or 4 returns 0, so the input decides which result the parser
// gets.
int count_keys(const std::string&, const std::string&, const std::string& value, void* total) {
    *static_cast<size_t*>(total) += value.size();
    return value.size() % 3 == 2 ? 2 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Each pass turns one "run:" into "rux:", which can't match again, so the loop ends and the
    // text keeps its length.
    for (size_t at; (at = text.find("run:")) != std::string::npos;)
        text[at + 2] = 'x';

    const int file = memfd_create("konf-fuzz", 0);
    if (file < 0 || write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        if (file >= 0)
            close(file);
        return 0;
    }
    {
        // Opening the descriptor through /proc gives a fresh file offset, so reading starts at
        // byte 0 although the write left this one at the end.
        libconfig config("/proc/self/fd/" + std::to_string(file));
        size_t total = 0;
        for (const char* section : {"variables", "power", "canbus", ""})
            config.parse_section(section, count_keys, &total);
        config.get_attribute("power", "key", nullptr);
    }
    close(file);
    return 0;
}
