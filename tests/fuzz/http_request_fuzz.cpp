// The web server's request reading on arbitrary bytes: the head parser alone, with the checks
// its users rely on, then a whole server connection on a socket pair fed in pieces whose size
// the first byte picks (heads, bodies, pipelining, the WebSocket switch and frames).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/httpmessage.h"
#include "base/log.h"
#include "eventloop/epollthread.h"
#include "web/httpserverclient.h"
#include "web/staticfile.h"

namespace {

constexpr const char* kMissingWebRoot = "/nonexistent-fuzz-webroot";

bool has_control_byte(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

void check_head(const std::string& bytes) {
    const std::string head = bytes + "\r\n\r\n";
    HTTPMessage request;
    if (!request.parseRequest(head.data(), head.data() + head.size()))
        return;
    if (has_control_byte(request.method) || has_control_byte(request.query) ||
        has_control_byte(request.version))
        abort();
    for (const auto& [name, value] : request.headers)
        if (has_control_byte(name) || has_control_byte(value))
            abort();
    if (request.path.empty() || request.path[0] != '/')
        return;
    // What passes the cleaning never climbs above the root.
    const auto cleaned = remove_dot_segments(request.path);
    if (cleaned && (cleaned->find("/../") != std::string::npos || *cleaned == "/.."))
        abort();
}

class FuzzClient : public HTTPServerClient {
  public:
    using HTTPServerClient::HTTPServerClient;
    bool handleRequest() override {
        if (request().path != "/ws")
            return false;
        upgradeToWebSocket(true);
        return true;
    }
    void onWebSocketMessage(const std::string& message) override {
        sendWebSocketText(message.substr(0, 64), true);
    }
    void onClosed() override { closed = true; }
    bool closed = false;
};

void drain(int descriptor) {
    char sink[65536];
    while (recv(descriptor, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

void run_connection(const uint8_t* data, size_t size) {
    static EPollThread thread("fuzz-http", 0, false);
    // Refusals log a line each; the socket pair also refuses the TCP options.
    static const bool quiet = (logging::set_stderr_verbosity(logging::kError), true);
    (void)quiet;
    int pair[2];
    if (size == 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0)
        return;
    const size_t piece = 1 + data[0] % 64 * 37;
    auto* client = new FuzzClient(&thread, pair[0], kMissingWebRoot);
    for (size_t at = 1; at < size && !client->closed; at += piece) {
        client->onData(reinterpret_cast<const char*>(data + at),
                       static_cast<int>(std::min(piece, size - at)));
        drain(pair[1]);
        client->onWritable();
    }
    delete client;
    close(pair[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_head(std::string(reinterpret_cast<const char*>(data), size));
    run_connection(data, size);
    return 0;
}
