#include "eventloop/epollcallback.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"

static_assert(sizeof(EpollCallbackRecord) <= PIPE_BUF, "records must be written atomically");

bool EpollCallback::Sender::post(Function function, void* argument) {
    const EpollCallbackRecord record{function, argument};
    ssize_t written;
    {
        std::lock_guard lock(mutex_);
        if (descriptor_ < 0)
            return false;
        written = write(descriptor_, &record, sizeof record);
    }
    if (written != static_cast<ssize_t>(sizeof record)) {
        LOG(logging::kInfo, "Could not fire callback! (wrote {} of {} bytes, errno {})", written,
            sizeof record, written < 0 ? errno : 0);
        return false;
    }
    return true;
}

void EpollCallback::Sender::close() {
    std::lock_guard lock(mutex_);
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = -1;
}

EpollCallback::EpollCallback(EPollThread* thread) : CustomEpollHandler(thread) {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        LOG(logging::kError, "Could not create callback pipe! (errno {})", errno);
        sender_ = std::make_shared<Sender>(-1);
        return;
    }
    readDescriptor_ = ends[0];
    sender_ = std::make_shared<Sender>(ends[1]);
    addHandle(readDescriptor_);
}

EpollCallback::~EpollCallback() {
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
    if (readDescriptor_ < 0)
        return;
    for (;;) {
        EpollCallbackRecord record;
        const ssize_t got = read(readDescriptor_, &record, sizeof record);
        if (got == static_cast<ssize_t>(sizeof record)) {
            record.function(record.argument);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // End of file only follows closing the write end: nothing more will come.
        if (got < 0 && errno != EAGAIN)
            LOG(logging::kError, "callback pipe error #{}", errno);
        else if (got > 0)
            LOG(logging::kError, "got incomplete callback from pipe ({} bytes)", got);
        return;
    }
}
