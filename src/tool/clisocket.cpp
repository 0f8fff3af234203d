/*
 * Forwards socket events to the owning thread; a complete or overlong reply closes the socket, and
 * printing waits for onClosed().
 */
#include "clisocket.h"

#include "maintoolthread.h"

CLISocket::CLISocket(MainToolThread* thread) : EpollSocket(thread, -1), thread_(thread) {}

void CLISocket::onConnected() {
    thread_->sendRequest();
}

void CLISocket::onConnectFailed() {
    connectFailed_ = true;
    thread_->reportConnectFailed();
}

void CLISocket::onData(const char* data, int length) {
    if (thread_->collectReply(data, length))
        close();
}

void CLISocket::onClosed() {
    thread_->printReply();
}
