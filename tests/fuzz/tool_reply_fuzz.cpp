// Reply lines as tvkutil prints them: the first byte picks the command and the output switches,
// the rest is the reply. Any reply must print without an exception escaping and without a crash,
// and nothing it holds may reach the terminal as a control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "replyprinter.h"
#include "terminal_clean.h"

namespace {

constexpr int kCommandCount = 8;
constexpr uint8_t kJsonBit = 0x10;
constexpr uint8_t kDescriptionBit = 0x20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    ToolArguments arguments;
    arguments.command = static_cast<ToolCommand>(data[0] % kCommandCount);
    arguments.jsonOutput = (data[0] & kJsonBit) != 0;
    arguments.showDescriptions = (data[0] & kDescriptionBit) != 0;
    arguments.channelIndex = data[0];
    std::ostringstream out;
    const bool ok =
        print_reply(std::string(reinterpret_cast<const char*>(data + 1), size - 1), arguments, out);
    // A reply printed in full ends its last line; only the missing-channel line, an error reply,
    // leaves that to the utility's closing line feed.
    const std::string text = out.str();
    if (ok && (text.empty() || text.back() != '\n'))
        std::abort();
    if (first_unclean_byte(text) != std::string::npos)
        std::abort();
    return 0;
}
