// A tunnel that records what the environment and the devices hand it, and an event loop that the
// test runs pass by pass on its own thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "eventloop/epollthread.h"
#include "tunnel/bondingtunnel.h"

class RecordingTunnel : public BondingTunnel {
  public:
    // `ticks` collects the names of ticked tunnels, in tick order.
    RecordingTunnel(EPollThread* thread, std::string tunnelName,
                    std::vector<std::string>* ticks = nullptr)
        : BondingTunnel(thread), ticks_(ticks) {
        name = std::move(tunnelName);
    }

    void tick() override {
        if (ticks_ != nullptr)
            ticks_->push_back(name);
    }
    void onLocalPacket(const uint8_t* buffer, size_t length) override {
        packets.emplace_back(buffer, buffer + length);
    }

    std::vector<std::vector<uint8_t>> packets;

  private:
    std::vector<std::string>* ticks_;
};

class PassLoop : public EPollThread {
  public:
    PassLoop() : EPollThread("main", kWaitMs, false) {}
    ~PassLoop() override = default;

    // Runs the loop on the calling thread until `afterPass` returns true or `maxPasses` passes
    // have run; once only, as a stopped loop stays stopped.
    void runPasses(int maxPasses, std::function<bool()> afterPass) {
        remaining_ = maxPasses;
        afterPass_ = std::move(afterPass);
        run();
    }

    void onIteration() override {
        if (afterPass_() || --remaining_ <= 0)
            stop();
    }

  private:
    static constexpr int kWaitMs = 5;
    int remaining_ = 0;
    std::function<bool()> afterPass_;
};
