// Event scripts: everything that touches the host's network configuration (routes, addresses,
// DNS, proxy redirection) is left to shell scripts. A named event runs SCRIPTS/EVENT.sh, then
// the scripts of SCRIPTS/EVENT.d/ in name order, one after another, waiting for each.
#pragma once

#include <string>

// Where scripts are looked up; always ends with "/".
extern std::string scriptDirectory;

void set_script_directory(const std::string& path);

// One shell word that reaches the script as exactly the given bytes, with no expansion.
std::string quote_shell_argument(const std::string& text);

// Runs the event's scripts with the argument text (words made by quote_shell_argument, joined
// by blanks); logs a warning when there are none. Always true.
bool run_event_script(const std::string& event, const std::string& arguments);
// Runs the scripts of one directory (path ending with "/"); true when at least one ran.
bool run_script_directory(const std::string& directory, const std::string& arguments);
// Runs one command line through /bin/sh and waits for it; a failure is only logged. The shell
// starts with every signal at its default, none blocked, and only descriptors 0, 1 and 2.
void execute_command(const std::string& command);
