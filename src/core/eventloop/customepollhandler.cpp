#include "eventloop/customepollhandler.h"

#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "eventloop/epollthread.h"

namespace {

void attach_handles(void* handler) {
    static_cast<CustomEpollHandler*>(handler)->attachHandles();
}

}  // namespace

CustomEpollHandler::~CustomEpollHandler() {
    if (thread_ != nullptr) {
        if (thread_->dispatching())
            LOG(logging::kError, "epoll handler was freed during callback P18CustomEpollHandler");
        thread_->forget(this);
    }
    while (!descriptors_.empty()) {
        const int descriptor = descriptors_.back();
        descriptors_.pop_back();
        if (thread_ != nullptr)
            thread_->removeHandle(descriptor);
        close(descriptor);
    }
}

bool CustomEpollHandler::hasHandle(int descriptor) const {
    return std::find(descriptors_.begin(), descriptors_.end(), descriptor) != descriptors_.end();
}

bool CustomEpollHandler::addHandle(int descriptor) {
    if (hasHandle(descriptor) || thread_ == nullptr)
        return false;
    if (!thread_->addHandle(descriptor, this, edgeTriggered_))
        return false;
    descriptors_.push_back(descriptor);
    return true;
}

bool CustomEpollHandler::removeHandle(int descriptor) {
    auto it = std::find(descriptors_.begin(), descriptors_.end(), descriptor);
    if (it == descriptors_.end())
        return false;
    *it = descriptors_.back();
    descriptors_.pop_back();
    // The flags describe a registration that is gone; a descriptor added later starts with read
    // interest only, and its first setWriteInterest(true) must reach epoll.
    if (descriptors_.empty()) {
        writeInterest_ = false;
        readInterest_ = true;
    }
    return thread_->removeHandle(descriptor);
}

void CustomEpollHandler::removeAllHandles() {
    for (int descriptor : descriptors_)
        thread_->removeHandle(descriptor);
    descriptors_.clear();
    writeInterest_ = false;
    readInterest_ = true;
}

bool CustomEpollHandler::setWriteInterest(int descriptor, bool on) {
    if (on == writeInterest_)
        return true;
    writeInterest_ = on;
    return updateInterest(descriptor);
}

bool CustomEpollHandler::setReadInterest(int descriptor, bool on) {
    if (on == readInterest_)
        return true;
    readInterest_ = on;
    return updateInterest(descriptor);
}

bool CustomEpollHandler::updateInterest(int descriptor) {
    const uint32_t events = (readInterest_ ? EPOLLIN : 0u) | (writeInterest_ ? EPOLLOUT : 0u) |
                            (edgeTriggered_ ? EPOLLET : 0u);
    return thread_->modifyHandle(descriptor, this, events);
}

void CustomEpollHandler::attachHandles() {
    // Registered again with reading interest only; the flags have to say so, or a later
    // setWriteInterest(true) would be skipped and queued data would never be flushed.
    writeInterest_ = false;
    readInterest_ = true;
    for (int descriptor : descriptors_)
        thread_->addHandle(descriptor, this, false);
}

void CustomEpollHandler::requestPass() {
    if (passRequested_ || thread_ == nullptr)
        return;
    passRequested_ = true;
    thread_->queuePass(this);
}

bool CustomEpollHandler::moveToThread(EPollThread* thread) {
    if (thread == thread_)
        return false;
    // A pass asked of the old thread is dropped: the handler asks the new one again.
    thread_->dropPass(this);
    for (int descriptor : descriptors_)
        thread_->removeHandle(descriptor);
    thread_ = thread;
    thread_->post(attach_handles, this);
    return true;
}

void CustomEpollHandler::deleteLater() {
    if (!canDelete()) {
        deletePending_ = true;
        return;
    }
    // Outside a running loop no call of ours can be on the loop's stack.
    if (thread_ == nullptr || !thread_->looping()) {
        delete this;
        return;
    }
    if (queued_)
        return;
    queued_ = true;
    thread_->queueDeletion(this);
}
