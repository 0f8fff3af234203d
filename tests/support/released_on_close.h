// An owner's socket that the owner lets go of through deleteLater as soon as it closes: the owner's
// pointer to it is cleared, and `destroyed` tells the test when it is gone.
#pragma once

#include <utility>

template <class Socket>
class ReleasedOnClose : public Socket {
  public:
    template <class... Arguments>
    ReleasedOnClose(ReleasedOnClose*& owner, bool& destroyed, Arguments&&... arguments)
        : Socket(std::forward<Arguments>(arguments)...), owner_(owner), destroyed_(destroyed) {}
    ~ReleasedOnClose() override { destroyed_ = true; }
    void onData(const char*, int) override {}
    void onClosed() override {
        owner_ = nullptr;
        this->deleteLater();
    }

  private:
    ReleasedOnClose*& owner_;
    bool& destroyed_;
};
