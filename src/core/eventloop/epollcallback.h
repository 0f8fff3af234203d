// The cross-thread call queue of an event-loop thread: other threads append (function, argument)
// records to a locked queue and wake the loop through an eventfd; the loop takes the whole queue
// at once and runs it in posting order.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "eventloop/customepollhandler.h"

struct EpollCallbackRecord {
    void (*function)(void*);
    void* argument;
};

class EpollCallback : public CustomEpollHandler {
  public:
    using Function = void (*)(void*);

    // The queue and the loop's wakeup descriptor, shared with every poster. Closing it under its
    // lock means a post that races with the end of the loop either lands in the queue or is
    // dropped; it never signals a closed (or reused) descriptor.
    class Sender {
      public:
        explicit Sender(int wakeup) : wakeup_(wakeup) {}
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;

        // False, silently, once closed; the queue has no bound, so a post is never lost.
        bool post(Function function, void* argument);
        void close();
        // On the loop: swaps every waiting record into `records` (emptied first).
        void take(std::vector<EpollCallbackRecord>& records);

      private:
        std::mutex mutex_;
        std::vector<EpollCallbackRecord> queue_;
        int wakeup_;
    };

    explicit EpollCallback(EPollThread* thread);
    void onEvent(const epoll_event& event) override;
    ~EpollCallback() override;

    bool post(Function function, void* argument) { return sender_->post(function, argument); }
    const std::shared_ptr<Sender>& sender() const { return sender_; }
    // Refuses further posts, then runs what the queue already holds. On the owning thread.
    void closeAndDrain();

  private:
    void drain();

    int wakeup_ = -1;
    std::shared_ptr<Sender> sender_;
    // The records being run; kept so their room is reused by the next take.
    std::vector<EpollCallbackRecord> running_;
};
