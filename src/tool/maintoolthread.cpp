/*
 * Drives one request from connecting to the printed reply, through socket events and the loop's
 * iterations. onStart() connects, sendRequest() writes the request and starts the wait,
 * collectReply() gathers bytes, and printReply() runs when the connection closes. phase_ ties
 * these together: a reply or a timeout counts only while it is Waiting, so a close that follows a
 * failure prints nothing more.
 */
#include "maintoolthread.h"

#include <cstring>
#include <iostream>

#include "base/utilities.h"
#include "replyprinter.h"
#include "toolrequest.h"

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;

}  // namespace

MainToolThread::MainToolThread(ToolArguments arguments)
    : EPollMainThread("main", kWaitTimeoutMs), arguments_(std::move(arguments)) {}

// The socket goes before the loop's epoll set, which its destructor still touches.
MainToolThread::~MainToolThread() {
    cliSocket_.reset();
}

void MainToolThread::onStart() {
    cliSocket_ = std::make_unique<CLISocket>(this);
    reply_.clear();
    if (!cliSocket_->connect(kHost, kPort))
        reportConnectFailed();
}

void MainToolThread::reportConnectFailed() {
    phase_ = Phase::Done;
    std::cout << "Could not connect, is the service running?\n";
    stop();
}

void MainToolThread::fail(const char* message) {
    phase_ = Phase::Done;
    toolError_ = true;
    std::cout << message << '\n';
    stop();
}

void MainToolThread::sendRequest() {
    std::string text;
    try {
        text = build_request_text(arguments_);
    } catch (const RequestError& e) {
        fail(e.what());
        return;
    }
    // A write that fails closes the socket at once; the phase keeps printReply out of it.
    phase_ = Phase::Sending;
    const bool sent = cliSocket_->write(text.data(), static_cast<int>(text.size()), false) >= 0 &&
                      cliSocket_->write("\n", 1, true) >= 1;
    if (!sent) {
        fail("could not send data?");
        return;
    }
    phase_ = Phase::Waiting;
    // The clock starts once the request is written, so time spent connecting does not count
    // against the reply.
    replyDeadlineUs_ = monotonic_us() + kReplyTimeoutSeconds * kMicrosecondsPerSecond;
}

bool MainToolThread::collectReply(const char* data, int length) {
    reply_.append(data, static_cast<size_t>(length));
    // Searching only the new piece is enough, because a line feed in an earlier one would already
    // have ended the collection.
    if (memchr(data, '\n', static_cast<size_t>(length)) != nullptr)
        return true;
    return reply_.size() > kMaxReplyBytes;
}

void MainToolThread::printReply() {
    if (phase_ != Phase::Waiting)
        return;
    // If the peer closes without a line feed, end is npos and substr() takes all that came; an
    // empty reply then fails in the parser.
    const size_t end = reply_.find('\n');
    if (end == std::string::npos && reply_.size() > kMaxReplyBytes) {
        const std::string message =
            "Reply longer than " + std::to_string(kMaxReplyBytes) + " bytes without a line feed";
        fail(message.c_str());
        return;
    }
    // The reply is its first line; anything the peer sent after it is not ours.
    phase_ = Phase::Done;
    toolError_ = !print_reply(reply_.substr(0, end), arguments_, std::cout);
    stop();
}

void MainToolThread::onIteration() {
    if (phase_ != Phase::Waiting || monotonic_us() < replyDeadlineUs_)
        return;
    const std::string message =
        "No reply within " + std::to_string(kReplyTimeoutSeconds) + " seconds";
    // fail() must come before close(): it sets the phase to Done, so the closing event finds no
    // wait in progress and prints no partial reply.
    fail(message.c_str());
    cliSocket_->close();
}

int MainToolThread::exitStatus() const {
    if (toolError_)
        return kExitToolError;
    if (cliSocket_ && cliSocket_->connectFailed())
        return kExitConnectFailed;
    return kExitDone;
}
