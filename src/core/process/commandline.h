// The bonding client's command line: start-up switches, the configuration path and the global
// flags. Written once on the process's first thread, before any other thread exists.
#pragma once

#include <string>

extern int savedArgc;
extern char** savedArgv;
extern bool autoRestart;
extern bool daemonize;
extern bool noPidFile;
extern bool watchdogEnabled;
// How long start-up may take before the process gives up ("--startlimit").
extern int startUpLimitSeconds;
// The command file; set by the start-up code before parsing, a positional argument replaces it.
extern std::string configurationPath;

// Results of the start-up steps: go on, or end the process with exit code result - 1.
constexpr int kStartupGoOn = 0;
constexpr int kStartupEndSuccess = 1;
constexpr int kStartupEndFailure = 2;

int parse_command_line(int argc, char** argv);
void print_usage();
