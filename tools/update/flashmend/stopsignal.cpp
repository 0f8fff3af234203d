/*
 * The handler merely stores the signal number; the exit happens later in stopIfSignalled, in
 * ordinary code where logging and exit handlers may run.
 */
#include "stopsignal.h"

#include <csignal>
#include <initializer_list>

#include "log.h"

namespace {

volatile sig_atomic_t stopSignal = 0;

void onStopSignal(int number) {
    stopSignal = number;
}

}  // namespace

void catchStopSignals() {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    // Interrupted reads, writes and waits resume where the system allows it.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(number, &action, nullptr);
}

void stopIfSignalled() {
    if (stopSignal != 0)
        error("Stopped by signal %d", static_cast<int>(stopSignal));
}
