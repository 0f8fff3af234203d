#include "eventloop/epollcallback.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/log.h"

bool EpollCallback::Sender::post(Function function, void* argument) {
    int failure = 0;
    {
        std::lock_guard lock(mutex_);
        if (wakeup_ < 0)
            return false;
        queue_.push_back({function, argument});
        // The loop takes the whole queue per wakeup: only the first record of a batch signals.
        const uint64_t one = 1;
        if (queue_.size() == 1 && ::write(wakeup_, &one, sizeof one) < 0)
            failure = errno;
    }
    // Logged outside the lock: an output may post itself.
    if (failure != 0)
        LOG(logging::kError, "Could not wake the loop for a callback (errno {})", failure);
    return true;
}

void EpollCallback::Sender::close() {
    std::lock_guard lock(mutex_);
    wakeup_ = -1;
}

void EpollCallback::Sender::take(std::vector<EpollCallbackRecord>& records) {
    records.clear();
    std::lock_guard lock(mutex_);
    records.swap(queue_);
}

EpollCallback::EpollCallback(EPollThread* thread) : CustomEpollHandler(thread) {
    const int wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeup < 0 || !addHandle(wakeup)) {
        LOG(logging::kError, "Could not create callback pipe! (errno {})", errno);
        if (wakeup >= 0)
            ::close(wakeup);
        sender_ = std::make_shared<Sender>(-1);
        return;
    }
    wakeup_ = wakeup;
    sender_ = std::make_shared<Sender>(wakeup_);
}

EpollCallback::~EpollCallback() {
    // Before the handler closes the descriptor.
    sender_->close();
}

void EpollCallback::onEvent(const epoll_event& event) {
    if (event.events & EPOLLIN)
        drain();
}

void EpollCallback::closeAndDrain() {
    sender_->close();
    drain();
}

void EpollCallback::drain() {
    if (wakeup_ < 0)
        return;
    // Reset before taking the queue, so a post after the take signals the next pass.
    uint64_t count;
    if (read(wakeup_, &count, sizeof count) < 0 && errno != EAGAIN)
        LOG(logging::kError, "callback pipe error #{}", errno);
    sender_->take(running_);
    for (const EpollCallbackRecord& record : running_)
        record.function(record.argument);
}
