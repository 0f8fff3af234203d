// The channel handshake reads what the server sends before any session exists: any byte stream,
// cut into reads anywhere, must end the handshake cleanly or hand its connection over, never
// crash the reader or the session start. Input: two bytes that choose the cuts, then the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>

#include "base/log.h"
#include "channel/bondingchannel.h"
#include "channel/bondingchannelcontrolconnection.h"
#include "channel/tunnelhandshake.h"
#include "eventloop/epollthread.h"
#include "tunnel/bondingtunnel.h"

namespace {

constexpr int kLoopWaitMs = 5;

// One tunnel and channel on a loop of their own, kept across inputs: handshakes are released
// after a loop callback, so every input runs inside one.
struct Rig {
    Rig() {
        if (!loop.start())
            std::abort();
        onLoop([&] {
            tunnel = std::make_unique<BondingTunnel>(&loop);
            tunnel->name = "t1";
            tunnel->serverHost = "127.0.0.1";
            tunnel->channels.push_back(std::make_unique<BondingChannel>(tunnel.get(), 0));
        });
    }

    ~Rig() {
        onLoop([&] { tunnel.reset(); });
        loop.stop();
        loop.join();
        if (peer != -1)
            close(peer);
    }

    void onLoop(std::function<void()> work) {
        struct Call {
            std::function<void()> work;
            std::promise<void> done;
        } call{std::move(work), {}};
        auto finished = call.done.get_future();
        if (!loop.post(
                [](void* argument) {
                    auto* c = static_cast<Call*>(argument);
                    c->work();
                    c->done.set_value();
                },
                &call))
            std::abort();
        finished.wait();
    }

    // A fresh channel state and handshake, with the request already written.
    TunnelHandshake& begin() {
        BondingChannel& channel = *tunnel->channels[0];
        channel.setState(kChannelDisconnected);
        tunnel->remoteSession.clear();
        channel.state = kChannelConnecting;
        auto* handshake = new TunnelHandshake(*tunnel, channel);
        channel.handshake = handshake;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0 ||
            !handshake->assignSocket(pair[0]))
            std::abort();
        if (peer != -1)
            close(peer);
        peer = pair[1];
        handshake->onConnected();
        return *handshake;
    }

    void drain() {
        char sink[65536];
        while (recv(peer, sink, sizeof sink, 0) > 0) {
        }
    }

    EPollThread loop{"main", kLoopWaitMs, true};
    std::unique_ptr<BondingTunnel> tunnel;
    int peer = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (logging::set_stderr_verbosity(logging::kError - 1), true);
    (void)quiet;
    static Rig rig;
    if (size < 2)
        return 0;
    rig.onLoop([&] {
        TunnelHandshake& handshake = rig.begin();
        BondingChannel& channel = *rig.tunnel->channels[0];
        uint32_t state = uint32_t(data[0] << 8 | data[1]) | 1;
        // The handshake forgets itself in the channel when it ends; it is freed after this call.
        for (size_t at = 2; at < size && channel.handshake == &handshake;) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            const size_t piece = 1 + (state % 8 == 0 ? state % 65536 : state % 64);
            const size_t length = std::min(piece, size - at);
            handshake.onData(reinterpret_cast<const char*>(data + at), int(length));
            at += length;
            rig.drain();
        }
        if (channel.handshake == &handshake)
            handshake.cancel();
    });
    return 0;
}
