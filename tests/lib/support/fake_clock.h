// A clock_gettime of the test host, found before the C library's by the libraries it loads: the
// monotonic and the wall clock run on, shifted by what the test adds.
#pragma once

// Link the host with -Wl,--export-dynamic-symbol=clock_gettime.
void advance_monotonic(double seconds);
void step_wall_clock(double seconds);
