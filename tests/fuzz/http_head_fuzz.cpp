// parse_http_head on arbitrary bytes. Every accepted head must render back to exactly the bytes
// it was parsed from, so the parser can neither drop nor invent bytes.
#include "base/httpmessage.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* begin = reinterpret_cast<const char*>(data);
    HTTPHeaders head;
    std::string second, third;
    if (!parse_http_head(head, begin, begin + size, second, third))
        return 0;
    std::string text = head.version + ' ' + second + ' ' + third + "\r\n";
    for (const auto& [name, value] : head.headers)
        text += name + ": " + value + "\r\n";
    text += "\r\n";
    if (text != std::string(begin, size))
        abort();
    return 0;
}
