/*
 * Runs an epoll event loop on its own thread or the caller's. Each pass waits for events, hands
 * them to their handlers, deletes the handlers given up meanwhile, runs the requested onPass()
 * calls and ends with the onIteration() hook. The handler lists and the event batch have no lock,
 * so they belong to the loop's thread; other threads reach it through post(), stop() and the
 * atomic stamps.
 */
#include "eventloop/epollthread.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/log.h"
#include "base/utilities.h"
#include "eventloop/customepollhandler.h"
#include "eventloop/threadcollection.h"

namespace {

constexpr const char* kUnnamedThread = "epoll thread";

void epoll_thread_main(EPollThread* thread, std::string name) {
    logging::set_thread_name(name.empty() ? kUnnamedThread : name);
    thread->run();
}

// Reads both flag sets before writing them, so flags already on the descriptor survive.
bool make_nonblocking_cloexec(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    const int fdFlags = fcntl(descriptor, F_GETFD);
    return fdFlags >= 0 && fcntl(descriptor, F_SETFD, fdFlags | FD_CLOEXEC) == 0;
}

}  // namespace

EPollThread::EPollThread(std::string name, int waitTimeoutMs, bool start)
    : name_(std::move(name)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      ownThread_(start),
      waitTimeoutMs_(waitTimeoutMs) {
    if (epoll_ < 0)
        LOG(logging::kError, "Could not create epoll set for thread '{}': errno {}", name_, errno);
    deletions_.reserve(kMaxEvents);
    callback_ = std::make_unique<EpollCallback>(this);
    // A second owner of the queue: post() can still ask it, and gets false, after callback_ is
    // gone.
    sender_ = callback_->sender();
    ThreadCollection::instance().add(this);
}

EPollThread::~EPollThread() {
    // Leaving the collection comes first: remove() waits for its lock, so no watchdog check is
    // still reading this object while it is torn down.
    ThreadCollection::instance().remove(this);
    stop_ = true;
    join();
    destroyCallback(false);
    if (epoll_ >= 0)
        close(epoll_);
}

bool EPollThread::start() {
    // Assigning to a joinable std::thread would terminate the process; it stays joinable until
    // join(), even after its loop has ended.
    if (!ownThread_ || thread_.joinable())
        return false;
    thread_ = std::thread(epoll_thread_main, this, name_);
    return true;
}

void EPollThread::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void EPollThread::stop() {
    // Does not interrupt epoll_wait: a waiting loop sees the flag once an event or the timeout
    // ends the wait.
    stop_ = true;
}

void EPollThread::onStop() {
    destroyCallback(true);
}

void EPollThread::destroyCallback(bool runPending) {
    // Already null when onStop() ran before the destructor.
    if (!callback_)
        return;
    if (runPending)
        callback_->closeAndDrain();
    sender_->close();
    callback_.reset();
}

bool EPollThread::post(EpollCallback::Function function, void* argument) {
    return sender_->post(function, argument);
}

bool EPollThread::run() {
    try {
        loop();
        return true;
    } catch (const std::exception& e) {
        // The throw may have skipped the end of dispatch() or runPasses(), and onStop() is not run
        // on this path.
        dispatching_ = false;
        // The handlers already given up on go as asked; later ones die at once.
        runDeletions();
        looping_ = false;
        ThreadCollection::instance().reportException(this, e);
        return false;
    }
}

// Every callback into handlers and hooks is followed by the deletions it asked for, so no
// handler is freed while one of its own calls is still on the stack.
void EPollThread::loop() {
    looping_ = true;
    stamp();
    srand(static_cast<unsigned>(time(nullptr)));
    onStart();
    runDeletions();
    while (!stop_)
        pass();
    onStop();
    runDeletions();
    looping_ = false;
}

void EPollThread::pass() {
    // With passes outstanding the wait only polls, so they are not held up by the timeout.
    const int timeoutMs = passes_.empty() ? waitTimeoutMs_ : 0;
    const int count = epoll_wait(epoll_, events_.data(), kMaxEvents, timeoutMs);
    stamp();
    // A failed wait, such as one interrupted by a signal, returns -1 and counts as no events.
    dispatch(std::max(count, 0));
    runDeletions();
    runPasses();
    // Time spent waiting counts as silence until the next stamp, so waitTimeoutMs_ has to stay
    // below the watchdog limit or an idle loop looks late.
    stamp();
    onIteration();
    runDeletions();
}

void EPollThread::dispatch(int count) {
    dispatching_ = true;
    eventCount_ = count;
    for (eventIndex_ = 0; eventIndex_ < eventCount_; ++eventIndex_) {
        const epoll_event& event = events_[eventIndex_];
        if (event.events == 0)
            continue;  // its handler was destroyed earlier in this batch
        auto* handler = static_cast<CustomEpollHandler*>(event.data.ptr);
        if (handler == nullptr)
            LOG(logging::kError, "Got epoll event without handler");
        else
            handler->onEvent(event);
    }
    eventCount_ = 0;
    dispatching_ = false;
}

void EPollThread::runDeletions() {
    // Last queued dies first; a destructor may queue or destroy further handlers meanwhile.
    while (!deletions_.empty()) {
        CustomEpollHandler* handler = deletions_.back();
        // Removed before the delete, since the destructor may itself change deletions_.
        deletions_.pop_back();
        handler->queued_ = false;
        delete handler;
    }
}

void EPollThread::stamp() {
    lastResponse_.store(static_cast<uint64_t>(monotonic_us()));
}

void EPollThread::queueDeletion(CustomEpollHandler* handler) {
    deletions_.push_back(handler);
}

void EPollThread::queuePass(CustomEpollHandler* handler) {
    passes_.push_back(handler);
}

void EPollThread::dropPass(CustomEpollHandler* handler) {
    if (!handler->passRequested_)
        return;
    handler->passRequested_ = false;
    std::erase(passes_, handler);
    // Blanked, not erased: runPasses() may be iterating over this vector.
    std::replace(runningPasses_.begin(), runningPasses_.end(), handler,
                 static_cast<CustomEpollHandler*>(nullptr));
}

// A pass asked for during these calls runs in the next pass; a handler destroyed before its turn
// is taken out of the list by forget().
void EPollThread::runPasses() {
    if (passes_.empty())
        return;
    runningPasses_.swap(passes_);
    dispatching_ = true;
    for (CustomEpollHandler* const handler : runningPasses_) {
        if (handler == nullptr)
            continue;
        // Cleared first, so a request made inside onPass() counts as a new one.
        handler->passRequested_ = false;
        handler->onPass();
    }
    runningPasses_.clear();
    dispatching_ = false;
    runDeletions();
}

void EPollThread::forget(CustomEpollHandler* handler) {
    if (handler->queued_)
        std::erase(deletions_, handler);
    dropPass(handler);
    // Only events still to come matter: at index 1 of 5, entries 2 to 4 are checked. There is no
    // early exit, because one handler may be registered for several descriptors.
    for (int i = eventIndex_ + 1; i < eventCount_; ++i)
        if (events_[i].data.ptr == handler)
            events_[i].events = 0;
}

bool EPollThread::addHandle(int descriptor, CustomEpollHandler* handler, bool edgeTriggered) {
    epoll_event event{};
    event.events = EPOLLIN | (edgeTriggered ? EPOLLET : 0u);
    event.data.ptr = handler;
    if (!make_nonblocking_cloexec(descriptor) ||
        epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event) != 0) {
        LOG(logging::kInfo, "Could not add handle {} to thread '{}': errno {}", descriptor, name_,
            errno);
        return false;
    }
    return true;
}

bool EPollThread::modifyHandle(int descriptor, CustomEpollHandler* handler, uint32_t events) {
    epoll_event event{};
    // Replaces the whole mask: an edge-triggered handle must pass EPOLLET again to stay so.
    event.events = events;
    event.data.ptr = handler;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, descriptor, &event) != 0) {
        LOG(logging::kInfo, "Could not modify handle {} in thread '{}': errno {}", descriptor,
            name_, errno);
        return false;
    }
    return true;
}

bool EPollThread::removeHandle(int descriptor) {
    return epoll_ctl(epoll_, EPOLL_CTL_DEL, descriptor, nullptr) == 0;
}
