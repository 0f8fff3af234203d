#include "mainclientthread.h"

#include "runtime/buildinfo.h"
#include "runtime/log.h"

MainClientThread::MainClientThread() : MainThread(kControlPort, kWaitTimeoutMs) {
    LOG(logging::kInfo, "Tarvik Mero Client Build {}-{} {}", buildTime, buildRevision, buildBranch);
}
