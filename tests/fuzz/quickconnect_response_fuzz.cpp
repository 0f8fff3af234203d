// Responses of a quick-connect service: the first byte sets the block size the bytes arrive in,
// the rest is the response. Reading it, and handing a complete body to the manager as the request
// does, must end without a crash, an escaping exception of another kind, or a body that does
// not fit the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "eventloop/epollthread.h"
#include "quickconnectmanager.h"
#include "quickconnectresponse.h"
#include "settings/jsonutilities.h"

namespace {

class DiscardingTunnel : public QuickConnectTunnel {
  public:
    bool quickConnectConnected() const override { return false; }
    nlohmann::json quickConnectInfo() const override { return nlohmann::json::object(); }
    void applyQuickConnect(const QuickConnectSettings&) override {}
};

QuickConnectManager& manager() {
    static EPollThread thread("fuzz", 1, false);
    static DiscardingTunnel tunnel;
    static QuickConnectManager made(&thread, tunnel, {"http://127.0.0.1:1/", {}},
                                    [] { return int64_t{0}; });
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t block = size_t{data[0]} + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    QuickConnectResponse response;
    for (size_t at = 0; at < size - 1; at += block)
        response.feed(bytes + at, std::min(block, size - 1 - at));
    if (response.progress() != QuickConnectResponse::Progress::Complete)
        return 0;
    if (response.body().size() > QuickConnectResponse::kMaxBytes)
        std::abort();
    try {
        manager().onReply(parse_json_bounded(response.body()));
    } catch (const nlohmann::json::exception&) {
    } catch (const std::length_error&) {
    }
    return 0;
}
