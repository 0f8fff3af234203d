// A handler with one socket descriptor (-1 when it has none) and a hook after closing it.
#pragma once

#include "eventloop/customepollhandler.h"

class CustomEpollSocket : public CustomEpollHandler {
  public:
    // A descriptor other than -1 is registered at once.
    CustomEpollSocket(EPollThread* thread, int descriptor);
    ~CustomEpollSocket() override;

    // Forgets the descriptor without closing it, to hand the open connection to another socket.
    void removeAllHandles() override;
    virtual void close();
    virtual void onClosed() {}

    // Adopts a connected descriptor; false when one is held or it cannot be registered (the
    // caller then still owns it).
    bool assignSocket(int descriptor);
    int descriptor() const { return descriptor_; }

  protected:
    // Takes the descriptor an outgoing connect produced (-1: the held one was connected in
    // place) unless the socket holds or lost one meanwhile; returns the final ConnectError.
    int adoptConnected(int descriptor, int error);

    int descriptor_;
};
