// Cross-thread post round trips and loopback TCP throughput through the event loop, each beside
// the same work over plain blocking sockets, measured in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "eventloop/epollthread.h"
#include "sockets/epollsocket.h"
#include "sockets/epollsocketlistener.h"

namespace {

// All three transfer sizes are plain byte counts: 32 MiB goes out as 32 blocks of 1 MiB in the
// event loop run, which sends whole blocks only. Keep kTransferBytes a multiple of kWriteBytes, or
// that run sends more than the receiver is told to expect.
constexpr int kLoopWaitMs = 100;
constexpr size_t kTransferBytes = size_t{32} << 20;
constexpr size_t kWriteBytes = size_t{1} << 20;
constexpr size_t kReadBytes = 65536;

// Runs `work` on the loop's thread and waits for it.
template <class Work>
void on_loop(EPollThread& loop, Work work) {
    // Lives on the caller's stack and is handed over by address, because post() takes a plain
    // function pointer and a void*. The wait at the end keeps this frame alive until the loop's
    // thread has run the work, so `work` may also capture the caller's locals by reference.
    struct Call {
        Work work;
        std::promise<void> done;
    } call{std::move(work), {}};
    auto finished = call.done.get_future();
    loop.post(
        [](void* argument) {
            auto* c = static_cast<Call*>(argument);
            c->work();
            c->done.set_value();
        },
        &call);
    finished.wait();
}

// Runs on the loop's thread. The benchmark thread sits in a blocking read for this byte, so a
// failed write aborts the process instead of leaving it waiting for ever.
void answer(void* argument) {
    const int fd = *static_cast<int*>(argument);
    if (write(fd, "r", 1) != 1)
        abort();
}

// One iteration is a post to the loop's thread plus a single byte back over the socket pair, which
// wakes the benchmark thread.
void BM_PostRoundTrip(benchmark::State& state) {
    EPollThread loop("bench", kLoopWaitMs, true);
    loop.start();
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    char c;
    for (auto _ : state) {
        loop.post(answer, &pair[1]);
        if (read(pair[0], &c, 1) != 1)
            state.SkipWithError("no answer");
    }
    // The loop's thread writes to pair[1], so it is joined before the descriptors are closed.
    loop.stop();
    loop.join();
    close(pair[0]);
    close(pair[1]);
}
// Real time, because much of each iteration is spent on the other thread while this one sleeps in
// read().
BENCHMARK(BM_PostRoundTrip)->UseRealTime();

// The reference for BM_PostRoundTrip: here the byte crosses the socket pair in both directions,
// with no event loop involved.
void BM_BlockingSocketPairRoundTrip(benchmark::State& state) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    std::thread echo([fd = pair[1]] {
        char c;
        while (read(fd, &c, 1) == 1 && write(fd, &c, 1) == 1) {
        }
    });
    char c = 'p';
    for (auto _ : state) {
        if (write(pair[0], &c, 1) != 1 || read(pair[0], &c, 1) != 1)
            state.SkipWithError("no answer");
    }
    // Makes the echo thread's blocked read return 0, which ends its loop; without it join() would
    // never return.
    shutdown(pair[0], SHUT_RDWR);
    echo.join();
    close(pair[0]);
    close(pair[1]);
}
BENCHMARK(BM_BlockingSocketPairRoundTrip)->UseRealTime();

// Counts what arrives and reports when the expected amount is in.
class CountingSocket : public EpollSocket {
  public:
    using EpollSocket::EpollSocket;
    // Fulfils the promise once per transfer. Resetting it matters because data may come in after
    // the target is met, and a second set_value() on the same promise throws.
    void onData(const char*, int length) override {
        received += static_cast<size_t>(length);
        if (received >= expected && arrived) {
            arrived->set_value();
            arrived.reset();
        }
    }
    void onConnected() override { connected.set_value(); }
    size_t received = 0;
    size_t expected = 0;
    // Null while no transfer is being awaited.
    std::unique_ptr<std::promise<void>> arrived;
    std::promise<void> connected;
};

class AcceptingListener : public EpollSocketListener {
  public:
    using EpollSocketListener::EpollSocketListener;
    // Holds a single connection: accepting another one would destroy the socket before it.
    void onAccept(int descriptor, const sockaddr*, socklen_t, bool) override {
        accepted = std::make_unique<CountingSocket>(thread(), descriptor);
    }
    std::unique_ptr<CountingSocket> accepted;
};

void BM_EpollSocketThroughput(benchmark::State& state) {
    // Sender and receiver on loops of their own, as a channel and its peer would be.
    EPollThread sending("send", kLoopWaitMs, true), receiving("receive", kLoopWaitMs, true);
    sending.start();
    receiving.start();
    auto listener = std::make_unique<AcceptingListener>(&receiving);
    uint16_t port = 0;
    // Port "0" lets the kernel choose a free port, which is read back here for the sender's
    // connect.
    on_loop(receiving, [&] {
        listener->listen("127.0.0.1", "0");
        port = listener->localPort();
    });
    std::unique_ptr<CountingSocket> sender;
    std::future<void> connected;
    on_loop(sending, [&] {
        sender = std::make_unique<CountingSocket>(&sending, -1);
        // The future is taken before connect() starts, so this thread can wait on it without
        // touching the socket again.
        connected = sender->connected.get_future();
        sender->connect("127.0.0.1", std::to_string(port));
    });
    connected.wait();
    // The kernel completes a TCP handshake before the application accepts, so the sender can be
    // connected while `accepted` is still null. The pointer is set by the listener, so it is
    // looked at on the receiving loop.
    while (true) {
        bool ready = false;
        on_loop(receiving, [&] { ready = listener->accepted != nullptr; });
        if (ready)
            break;
        std::this_thread::yield();
    }
    const std::string block(kWriteBytes, 'b');
    for (auto _ : state) {
        auto arrived = std::make_unique<std::promise<void>>();
        auto done = arrived->get_future();
        // The target is set before anything is sent, so no byte of this transfer can arrive
        // uncounted. It builds on the running total: 33554432 in the first iteration, 67108864 in
        // the second.
        on_loop(receiving, [&] {
            CountingSocket& r = *listener->accepted;
            r.expected = r.received + kTransferBytes;
            r.arrived = std::move(arrived);
        });
        on_loop(sending, [&] {
            for (size_t sent = 0; sent < kTransferBytes; sent += kWriteBytes)
                sender->write(block.data(), static_cast<int>(block.size()), true);
        });
        done.wait();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
    // release() gives up ownership so that the unique_ptr does not delete the object a second
    // time; each deletion is requested on the loop that the object belongs to.
    on_loop(sending, [&] { sender.release()->deleteLater(); });
    on_loop(receiving, [&] { listener.release()->deleteLater(); });
}
BENCHMARK(BM_EpollSocketThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BlockingSocketThroughput(benchmark::State& state) {
    // The port stays 0 from the zeroed address, so bind() picks a free one and getsockname()
    // fetches it for connect().
    const int listening = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listening, 1);
    getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
    const int sender = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting and accepting on one thread works because the listen backlog completes the
    // handshake before accept() is called.
    connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int receiver = accept(listening, nullptr, nullptr);
    std::atomic<size_t> target{0};
    std::atomic<size_t> received{0};
    std::thread reader([&] {
        char buffer[kReadBytes];
        ssize_t n;
        while ((n = read(receiver, buffer, sizeof buffer)) > 0)
            received += static_cast<size_t>(n);
    });
    const std::string block(kWriteBytes, 'b');
    for (auto _ : state) {
        target += kTransferBytes;
        for (size_t sent = 0; sent < kTransferBytes;) {
            // A write may take fewer bytes than offered, so `sent` advances by the result and the
            // last request is cut to what remains.
            const ssize_t n =
                write(sender, block.data(), std::min(block.size(), kTransferBytes - sent));
            if (n <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            sent += static_cast<size_t>(n);
        }
        // write() returns once the kernel has buffered the data; waiting for the reader's count
        // makes the iteration cover delivery too. Both counters run on across iterations.
        while (received < target)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
    // Ends the stream, so the reader's read() returns 0 and its thread can be joined before its
    // descriptor is closed.
    shutdown(sender, SHUT_WR);
    reader.join();
    close(sender);
    close(receiver);
    close(listening);
}
BENCHMARK(BM_BlockingSocketThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
