// SIGINT, SIGTERM and SIGHUP end the run at the next safe point through the normal exit path,
// so that exit handlers (the temporary copies' removal) still run.
#pragma once

void catchStopSignals();
// Ends the program with status 1 when a stop signal has arrived.
void stopIfSignalled();
