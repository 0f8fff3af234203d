/*
 * Talks to a service over a Unix stream socket, either as a line editor with history and
 * completion or as a batch run that sends a command or standard input and prints the replies.
 * connect() must succeed before interactive() or batch(), and both end in finish(), which closes
 * the socket. In interactive mode select() watches keyboard and socket together; readline's
 * callbacks reach the session through file-level variables, so one interactive console can run at
 * a time.
 */
#include "admin_console.h"

#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr char kPrompt[] = ">> ";
constexpr int kMsPerSecond = 1000;
// Longest stretch of printing replies before the keyboard is looked at again.
constexpr int kInteractiveSliceMs = 100;

// Readline calls back without a context: the console that installed its handler.
const std::vector<std::string>* completion_words = nullptr;
// Shared between on_line and the interactive loop: the loop supplies the socket, and on_line sets
// done to end it.
struct line_result {
    bool done = false;
    int sock = -1;
} pending;

// The monotonic clock does not jump when the system time is set, so deadlines built on it hold.
int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kMsPerSecond + now.tv_nsec / 1000000;
}

// Readline calls this with state 0 for a new word and then again until it returns null, so the
// position is kept in a static. Readline frees each result, hence the strdup.
char* next_word(const char* text, int state) {
    static size_t index;
    if (state == 0)
        index = 0;
    const size_t length = strlen(text);
    while (index < completion_words->size()) {
        const std::string& word = (*completion_words)[index++];
        if (word.compare(0, length, text) == 0)
            return strdup(word.c_str());
    }
    return nullptr;
}

// The first word from the console's words; after it, or when none matches, readline's own file
// name completion.
char** complete(const char* text, int start, int) {
    return start == 0 ? rl_completion_matches(text, next_word) : nullptr;
}

bool ends_console(const std::string& line) {
    // Any beginning of either word counts, so "q" and "ex" end the console but "quit now" does
    // not. An empty line would match too, which is why on_line drops it first.
    return std::string("quit").rfind(line, 0) == 0 || std::string("exit").rfind(line, 0) == 0;
}

void on_line(char* text) {
    // Readline passes null at end of input, for example on Ctrl-D.
    if (text == nullptr) {
        pending.done = true;
        return;
    }
    const std::string line = text;
    // The line was allocated by readline and belongs to the handler.
    free(text);
    if (line.empty())
        return;
    if (ends_console(line)) {
        pending.done = true;
        return;
    }
    add_history(line.c_str());
    // The text goes out without a newline, as readline strips it. MSG_NOSIGNAL turns a vanished
    // peer into an error return instead of a SIGPIPE that would end the process.
    if (send(pending.sock, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
        perror("send");
        pending.done = true;
    }
}

}  // namespace

admin_console::admin_console(const console_settings& settings) : settings_(settings) {}

admin_console::~admin_console() {
    if (sock_ >= 0)
        close(sock_);
}

bool admin_console::connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills the array exactly is refused as well, since the terminating zero needs the
    // last byte.
    if (path.size() >= sizeof address.sun_path) {
        fprintf(stderr, "Socket path '%s' is longer than %zu bytes\n", path.c_str(),
                sizeof address.sun_path - 1);
        return false;
    }
    memcpy(address.sun_path, path.data(), path.size());
    sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) {
        perror("socket");
        return false;
    }
    // On failure sock_ stays set and the destructor closes it.
    if (::connect(sock_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("connect");
        return false;
    }
    return true;
}

int admin_console::finish(int status) {
    close(sock_);
    // Keeps the destructor from closing the same descriptor number again.
    sock_ = -1;
    putchar('\n');
    fflush(stdout);
    return status;
}

int admin_console::interactive() {
    completion_words = &settings_.words;
    pending = line_result{false, sock_};
    rl_readline_name = settings_.readline_name;
    rl_attempted_completion_function = complete;
    rl_sort_completion_matches = 0;  // offered in the order of the word table
    rl_callback_handler_install(kPrompt, on_line);
    while (!pending.done) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(STDIN_FILENO, &readable);
        FD_SET(sock_, &readable);
        // The first argument is the highest descriptor plus one; standard input is 0, so that is
        // the socket.
        if (select(sock_ + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            // A signal such as a window resize interrupts the wait; the next round rebuilds the
            // set.
            if (errno == EINTR)
                continue;
            perror("select");
            break;
        }
        // This may run on_line and set done, so the flag is tested again before the socket is
        // read.
        if (FD_ISSET(STDIN_FILENO, &readable))
            rl_callback_read_char();
        if (!pending.done && FD_ISSET(sock_, &readable) && !show_replies())
            break;
    }
    // Gives the terminal back its normal settings, which readline changed when the handler was
    // installed.
    rl_callback_handler_remove();
    return finish(0);
}

bool admin_console::show_replies() {
    char first;
    // Looks at one byte without taking it, to tell data from a closed connection before anything
    // is printed. print_ready then reads that byte again.
    const ssize_t n = recv(sock_, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    // One connection per command on framework sockets: after its reply the console ends instead
    // of waiting on a closed socket.
    bool open = n > 0;
    if (open) {
        putchar('\n');
        open = print_ready(monotonic_ms() + kInteractiveSliceMs);
        putchar('\n');
        fflush(stdout);
    }
    if (!open) {
        fprintf(stderr, "Connection closed by the service\n");
        return false;
    }
    // The replies were printed over the prompt, so it is redrawn with whatever has been typed so
    // far.
    rl_forced_update_display();
    return true;
}

bool admin_console::print_ready(int64_t until_ms) {
    std::vector<char> buf(settings_.receive_bytes);
    // A service that never stops sending must not hold the console past its time.
    while (monotonic_ms() < until_ms) {
        const ssize_t n = recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            fwrite(buf.data(), 1, static_cast<size_t>(n), stdout);
            continue;
        }
        // True means nothing more is waiting for now; a result of 0 means the peer closed and
        // gives false.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    // Time ran out while data was still coming, so the connection counts as open and the rest
    // waits for the next call.
    return true;
}

bool admin_console::send_text(const char* text, size_t length) {
    if (send(sock_, text, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length))
        return true;
    // On this blocking socket these codes mean that the send timeout set in send_input ran out.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        fprintf(stderr, "send: the service takes no more input\n");
    else
        perror("send");
    return false;
}

void admin_console::send_input(const std::string* command, int seconds) {
    // A service that stops reading must not hold the console for ever.
    const timeval limit{std::max(seconds, 1), 0};
    // A zero timeout would mean waiting without limit, so TIMEOUT=0 still gives each send one
    // second.
    setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (command != nullptr) {
        send_text(command->data(), command->size());
        return;
    }
    std::vector<char> line(settings_.input_read_bytes);
    // fgets keeps the newline, and a line longer than the buffer is sent in pieces that the stream
    // joins again.
    while (fgets(line.data(), static_cast<int>(line.size()), stdin) != nullptr) {
        if (!send_text(line.data(), strlen(line.data())))
            return;
    }
}

int admin_console::batch(const std::string* command) {
    // Taken before sending, so time spent on the input counts against the timeout.
    const int64_t start = monotonic_ms();
    int seconds = batch_timeout();
    send_input(command, seconds);
    // With TIMEOUT=0 the input is sent and no reply is read.
    while (seconds > 0) {
        const int64_t left = start + static_cast<int64_t>(seconds) * kMsPerSecond - monotonic_ms();
        pollfd p{sock_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX))) <= 0)
            break;
        const bool open = print_ready(start + static_cast<int64_t>(seconds) * kMsPerSecond);
        fflush(stdout);
        // A closed connection has nothing more to say.
        if (!open)
            break;
        // After the first reply the limit becomes one second, still counted from start: a reply
        // after 0.2 s leaves 0.8 s for more, one after 3 s ends the loop.
        seconds = 1;
        putchar('\n');
    }
    return finish(0);
}

int admin_console::batch_timeout() {
    const char* text = getenv("TIMEOUT");
    if (text == nullptr || *text == '\0')
        return kDefaultTimeoutSeconds;
    char* end = nullptr;
    const long seconds = strtol(text, &end, 10);
    // The whole text must be a number, so "5s" and "-1" both fall back to the default.
    if (*end != '\0' || seconds < 0)
        return kDefaultTimeoutSeconds;
    // Capped at 2147483 seconds, so that the value in milliseconds still fits an int.
    return static_cast<int>(std::min<long>(seconds, INT_MAX / kMsPerSecond));
}
