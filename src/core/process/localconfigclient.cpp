#include "process/localconfigclient.h"

#include <strings.h>

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "base/utilities.h"
#include "process/localconfigserver.h"
#include "process/mainthread.h"

namespace {

constexpr const char* kTerminators = "\n\r";

// A web page can make a browser send requests to the loopback port; such a connection must
// not drive the control link.
bool looks_like_http(const std::string& line) {
    static constexpr const char* kMethods[] = {"GET ",    "POST ",  "PUT ",     "HEAD ", "OPTIONS ",
                                               "DELETE ", "PATCH ", "CONNECT ", "TRACE "};
    for (const char* method : kMethods)
        if (line.starts_with(method))
            return true;
    constexpr const char kHost[] = "Host:";
    return line.size() >= sizeof kHost - 1 &&
           strncasecmp(line.c_str(), kHost, sizeof kHost - 1) == 0;
}

}  // namespace

LocalConfigClient::LocalConfigClient(EPollThread* thread, const ConfigHandlerRegistry* handlers,
                                     LocalConfigServer* server, int descriptor)
    : EpollSocket(thread, descriptor),
      handlers_(handlers),
      server_(server),
      lastActivity_(monotonic_ms()) {}

LocalConfigClient::~LocalConfigClient() {
    server_->removeClient(this);
}

void LocalConfigClient::onClosed() {
    deleteLater();
}

void LocalConfigClient::onEvent(const epoll_event& event) {
    linesLeft_ = kMaxLinesPerEvent;
    bytesLeft_ = kMaxBytesPerEvent;
    EpollSocket::onEvent(event);  // input arrives through onData; queued replies are flushed
    if (descriptor() != -1)
        serveLines();  // the flush may have made room for more replies
    // What is left waits for a later event; the spent input budget holds nothing back.
    bytesLeft_ = kMaxBytesPerEvent;
    if (descriptor() != -1)
        updateInterest();
}

void LocalConfigClient::onData(const char* data, int length) {
    lastActivity_ = monotonic_ms();
    lineBuffer_.append(data, static_cast<size_t>(length));
    bytesLeft_ -= std::min(bytesLeft_, static_cast<size_t>(length));
    // Lines are answered before more is read, so a peer that half-closes after its requests
    // gets every reply before its end of input is seen.
    serveLines();
    if (descriptor() != -1)
        updateInterest();
}

void LocalConfigClient::serveLines() {
    size_t start = 0;
    size_t end;
    try {
        while (descriptor() != -1 && linesLeft_ > 0 && queuedBytes() <= kMaxUnsentReplyBytes &&
               (end = lineBuffer_.find_first_of(kTerminators, start)) != std::string::npos) {
            handleLine(lineBuffer_.substr(start, end - start));
            start = end + 1;
            --linesLeft_;
        }
    } catch (const std::exception& e) {
        LOG(logging::kInfo, "Error parsing configuration: {}", e.what());
        close();
        return;
    }
    lineBuffer_.erase(0, start);
    if (descriptor() != -1 && lineBuffer_.size() > kMaxPendingLineBytes &&
        lineBuffer_.find_first_of(kTerminators) == std::string::npos) {
        LOG(logging::kWarning, "Control connection sent {} bytes without a line end, closing",
            lineBuffer_.size());
        close();
    }
}

// Reads on only while nothing waits: no unanswered line, no unsent reply, input budget left.
void LocalConfigClient::updateInterest() {
    const bool linesWaiting = lineBuffer_.find_first_of(kTerminators) != std::string::npos;
    setReadInterest(descriptor(), !linesWaiting && queuedBytes() == 0 && bytesLeft_ > 0);
    // Lines left over come back when the socket can take their replies.
    setWriteInterest(descriptor(), linesWaiting || queuedBytes() > 0);
}

void LocalConfigClient::handleLine(const std::string& line) {
    if (firstLine_) {
        firstLine_ = false;
        if (looks_like_http(line)) {
            LOG(logging::kWarning, "Control connection began like HTTP, closing");
            close();
            return;
        }
    }
    std::string reply = MainThread::handleCommandText(*handlers_, line, MainThread::kLocalAccess);
    reply += '\n';
    write(reply.data(), static_cast<int>(reply.size()), true);
}
