// Quicksetup codes as a user pastes them: decoding and checking any text must not crash, and
// base64 never yields more than three bytes per four characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quicksetupcode.h"
#include "web/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (base64_decode(text).size() > size / 4 * 3 + 2)
        std::abort();
    parse_quicksetup_code(text);
    return 0;
}
