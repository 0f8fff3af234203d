// The bonding client's main thread object: the main loop with the control port 5113 and a 5 ms
// wait. Unlike the base it never closes control connections for idleness.
#pragma once

#include <cstdint>

#include "process/mainthread.h"

class MainClientThread : public MainThread {
  public:
    static constexpr uint16_t kControlPort = 5113;
    static constexpr int kWaitTimeoutMs = 5;

    MainClientThread();

  protected:
    // Replaces the base's idle close of control connections; the client's per-pass work
    // joins here.
    void onIteration() override {}
};
