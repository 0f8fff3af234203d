// Request lines of the local control link: any text must get a reply that is empty (for an empty
// line) or one JSON object with a "result", and must never crash the dispatcher.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "process/abstractconfighandler.h"
#include "process/mainthread.h"

using nlohmann::json;

namespace {

// Reads its fields the way handlers do, so type errors travel through the dispatcher.
class FieldReader : public AbstractConfigHandler {
  public:
    FieldReader() : AbstractConfigHandler(3) {}
    std::string handleCommand(const json& request, uint32_t) override {
        const std::string action = request.at("action").get<std::string>();
        return json{{"action", action}, {"result", "ok"}}.dump();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (logging::set_stderr_verbosity(logging::kError - 1), true);
    (void)quiet;
    static ConfigHandlerRegistry registry = [] {
        ConfigHandlerRegistry handlers;
        handlers["system"] = std::make_unique<FieldReader>();
        return handlers;
    }();
    const std::string line(reinterpret_cast<const char*>(data), size);
    const std::string reply = MainThread::handleCommandText(registry, line, 3);
    if (line.empty() != reply.empty())
        std::abort();
    if (!reply.empty() && !json::parse(reply).contains("result"))
        std::abort();
    return 0;
}
