// The telematics daemon's program entry, callable from tests in a child process.
#pragma once

int tesmor_main(int argc, char** argv);
