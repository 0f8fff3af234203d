#include "web/webinterfacelistener.h"

#include <netinet/in.h>

#include "base/log.h"
#include "web/webinterfaceclient.h"
#include "web/webinterfacethread.h"

WebInterfaceListener::WebInterfaceListener(WebInterfaceThread* thread)
    : EpollSocketListener(thread), webThread_(thread) {}

// The peer's address is not kept: nothing of the web interface uses it. An address longer than
// IPv4's is logged, as the interface's log has always shown it, and served all the same.
void WebInterfaceListener::onAccept(int descriptor, const sockaddr*, socklen_t addressLength,
                                    bool) {
    if (addressLength > socklen_t(sizeof(sockaddr_in)))
        LOG(logging::kError, "bad sockaddr length");
    webThread_->admitClient();
    new WebInterfaceClient(webThread_, descriptor);  // lists itself; deletes itself on close
}
