// A prompt on a text-command UNIX socket: an interactive readline console with command-word
// completion, or a batch client that sends its input and prints the replies that arrive within a
// time limit. The service interprets the commands; the console only passes text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct console_settings {
    const char* readline_name;
    size_t receive_bytes;            // one receive from the socket
    size_t input_read_bytes;         // one batch input line read, its NUL included
    std::vector<std::string> words;  // completion words of a line's first word, in order
};

class admin_console {
  public:
    static constexpr int kDefaultTimeoutSeconds = 5;

    explicit admin_console(const console_settings& settings);
    ~admin_console();
    admin_console(const admin_console&) = delete;
    admin_console& operator=(const admin_console&) = delete;

    // False with a message on standard error: the path does not fit an address (a cut path
    // would reach another socket), or socket or connect failed.
    bool connect(const std::string& path);
    // The exit status. Both close the connection and end the output with a line feed.
    int interactive();
    // Sends command, or every line of standard input when command is null.
    int batch(const std::string* command);

    // Whole seconds from the environment's TIMEOUT; below 0 or not a number: the default.
    static int batch_timeout();

  private:
    // Each send waits at most seconds (at least one).
    void send_input(const std::string* command, int seconds);
    bool send_text(const char* text, size_t length);
    // Interactive: prints the replies that arrived and redraws the prompt; false when the
    // service closed the connection.
    bool show_replies();
    // Prints every chunk that is ready until until_ms (monotonic); false when the service closed
    // the connection.
    bool print_ready(int64_t until_ms);
    int finish(int status);

    console_settings settings_;
    int sock_ = -1;
};
