// The cross-thread call queue of an event-loop thread: other threads write (function, argument)
// records into a pipe whose read end the loop watches, and the loop runs them in posting order.
#pragma once

#include <memory>
#include <mutex>

#include "eventloop/customepollhandler.h"

struct EpollCallbackRecord {
    void (*function)(void*);
    void* argument;
};

class EpollCallback : public CustomEpollHandler {
  public:
    using Function = void (*)(void*);

    // The pipe's write end, shared with every poster. Closing it under its lock means a post that
    // races with the end of the loop either lands whole in the pipe or is dropped; it never
    // writes into a closed (or reused) descriptor.
    class Sender {
      public:
        explicit Sender(int descriptor) : descriptor_(descriptor) {}
        ~Sender() { close(); }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;

        // False without a message once closed; false with a log line on a short write.
        bool post(Function function, void* argument);
        void close();

      private:
        std::mutex mutex_;
        int descriptor_;
    };

    explicit EpollCallback(EPollThread* thread);
    void onEvent(const epoll_event& event) override;
    ~EpollCallback() override;

    bool post(Function function, void* argument) { return sender_->post(function, argument); }
    const std::shared_ptr<Sender>& sender() const { return sender_; }
    // Refuses further posts, then runs what the pipe already holds. On the owning thread.
    void closeAndDrain();

  private:
    void drain();

    int readDescriptor_ = -1;
    std::shared_ptr<Sender> sender_;
};
