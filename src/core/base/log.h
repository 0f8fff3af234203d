// Logging of the bonding programs: one message per call, with a verbosity (0 info, -1 warning,
// -2 error, 1..9 detail), its source file and line and the writing thread's name. Every output
// has its own verbosity cut-off and receives the messages at or below it.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>

namespace logging {

constexpr int kError = -2;
constexpr int kWarning = -1;
constexpr int kInfo = 0;
constexpr int kMaxVerbosity = 9;

struct Message {
    int verbosity;
    std::string preamble;  // time, thread, source and verbosity
    std::string prefix;    // empty for ordinary messages
    std::string message;
};

using Callback = std::function<void(const Message&)>;

void write(int verbosity, const char* file, int line, std::string text);
bool enabled(int verbosity);

// Standard error is always an output; its cut-off starts at info.
void set_stderr_verbosity(int verbosity);

// Syslog output for messages at or below the verbosity; one per process.
void add_syslog(const std::string& ident, int verbosity);
void remove_syslog();

// File outputs, keyed by path. Returns false (and logs why) when the file cannot be opened.
bool add_file(const std::string& path, bool truncate, int verbosity);
bool remove_file(const std::string& path);

// Named callback outputs; the callback runs under the logging lock and must not log itself.
void add_callback(const std::string& name, int verbosity, Callback callback);
bool remove_callback(const std::string& name);

// Name shown for messages of the calling thread.
void set_thread_name(const std::string& name);
const std::string& thread_name();

}  // namespace logging

#define LOG(verbosity, ...)                                                              \
    do {                                                                                 \
        if (::logging::enabled(verbosity))                                               \
            ::logging::write((verbosity), __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    } while (0)
