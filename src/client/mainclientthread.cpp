#include "mainclientthread.h"

#include "base/buildinfo.h"
#include "base/log.h"

MainClientThread::MainClientThread() : MainThread(kControlPort, kWaitTimeoutMs) {
    LOG(logging::kInfo, "Tarvik Mero Client Build {}-{} {}", buildTime, buildRevision, buildBranch);
}
