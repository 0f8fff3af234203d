// Base of everything registered with an event-loop thread. A handler owns the descriptors in its
// list and closes them when destroyed; one that may still have events pending is destroyed only
// through deleteLater().
#pragma once

#include <sys/epoll.h>

#include <vector>

class EPollThread;

class CustomEpollHandler {
  public:
    explicit CustomEpollHandler(EPollThread* thread) : thread_(thread) {}
    CustomEpollHandler(const CustomEpollHandler&) = delete;
    CustomEpollHandler& operator=(const CustomEpollHandler&) = delete;

    virtual bool canDelete() { return true; }
    // Registers every descriptor of the list with the handler's thread (after a move).
    virtual void attachHandles();
    virtual void onEvent(const epoll_event& event) { (void)event; }
    virtual ~CustomEpollHandler();
    // Forgets every descriptor without closing it: they are handed to another handler.
    virtual void removeAllHandles();

    bool addHandle(int descriptor);
    bool removeHandle(int descriptor);
    bool setWriteInterest(int descriptor, bool on);
    // Off: the handler is not woken for input (errors and hang-ups still come), so a peer can
    // be held back while we cannot keep up with it.
    bool setReadInterest(int descriptor, bool on);
    bool readInterest() const { return readInterest_; }
    bool moveToThread(EPollThread* thread);
    // Work left for later by a handler that bounds what one pass does: onPass() runs once after
    // the next pass's events (the loop does not wait for an event meanwhile).
    void requestPass();
    virtual void onPass() {}
    // While the thread's loop runs, the handler dies after the callback that asked has returned
    // (after the pass's events, or right after the hook or posted call); otherwise at once.
    void deleteLater();

    EPollThread* thread() const { return thread_; }
    bool hasHandle(int descriptor) const;

  protected:
    bool deletePending() const { return deletePending_; }
    // Set by a subclass constructor before the first addHandle.
    void setEdgeTriggered(bool on) { edgeTriggered_ = on; }
    bool edgeTriggered() const { return edgeTriggered_; }

  private:
    friend class EPollThread;

    bool updateInterest(int descriptor);

    bool queued_ = false;
    bool passRequested_ = false;
    bool deletePending_ = false;
    bool writeInterest_ = false;
    bool readInterest_ = true;
    EPollThread* thread_;
    std::vector<int> descriptors_;
    bool edgeTriggered_ = false;
};
