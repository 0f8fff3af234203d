// The JSON command file that configures the bonding client at start-up: an array of control
// requests replayed in order through the main thread's dispatcher at the local access level.
#pragma once

#include <string>

class MainThread;

// True when every request was answered "ok" (or there were none); false when the file is
// missing or unparsable or a request failed. Requests before a failure keep their effect.
bool load_config_file(MainThread& mainThread, const std::string& path);
